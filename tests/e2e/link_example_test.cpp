// The bundled example examples/blink: linked with the command its README
// gives, compared byte for byte, and run in mspdebug's simulator.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Links the blink example in a scratch directory and checks the result from four sides: against
// the stored HEX file and the README listing, against its own S-record form, by running it in the
// simulator, and through the example's shell script. The first three go through link_blink(),
// which reads the objects from the source tree and leaves its outputs in the scratch directory.
// Tests that need srec_cat or mspdebug are skipped where the tool is missing.
const std::string BLINK = std::string(NORVEL_SOURCE_DIR) + "/examples/blink";

RunResult link_blink(const ScratchDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-L", BLINK, "-o", "blink"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {BLINK + "/main.o", BLINK + "/util.o"});
  return run_norvel(args, dir.path());
}

TEST(LinkExample, HexIsExactlyTheReadmeListing) {
  ScratchDir dir;
  RunResult r = link_blink(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Device 0% full.\n");
  std::string hex = dir.read("blink.hex");
  EXPECT_EQ(hex, read_file(fixture("link_fixtures/blink.hex")));

  // The README shows the same lines, indented by four blanks.
  std::string readme = read_file(BLINK + "/README.md"), listed;
  // With multiline, ^ and $ match at each line and not just at the ends of the text. Group 1
  // leaves out the four blanks, so the joined matches can equal the HEX file byte for byte.
  std::regex line("^    (:[0-9A-F]+)$", std::regex::multiline);
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), line);
       it != std::sregex_iterator(); ++it)
    listed += (*it)[1].str() + "\n";
  EXPECT_EQ(listed, hex);

  // Only the needed library module is linked.
  std::string map = dir.read("blink.mp");
  EXPECT_NE(map.find("<library>\t[ mul16 ]"), std::string::npos) << map;
  EXPECT_EQ(map.find("strlen"), std::string::npos);
}

TEST(LinkExample, S1RecordsCarryTheSameProgram) {
  if (!have_program("srec_cat")) GTEST_SKIP() << "srecord missing";
  ScratchDir dir;
  ASSERT_EQ(link_blink(dir).status, 0);
  // The second link writes blink.s19 beside blink.hex, so both forms are there to be converted to
  // plain binary.
  ASSERT_EQ(link_blink(dir, {"-fmots19"}).status, 0);
  RunResult a = run_program("srec_cat", {"blink.hex", "-Intel", "-o", "a.bin", "-Binary"}, dir.path());
  RunResult b = run_program("srec_cat", {"blink.s19", "-Motorola", "-o", "b.bin", "-Binary"},
                            dir.path());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(dir.read("a.bin"), dir.read("b.bin"));
}

TEST(LinkExample, RunsInTheSimulator) {
  if (!have_program("mspdebug")) GTEST_SKIP() << "mspdebug missing";
  ScratchDir dir;
  ASSERT_EQ(link_blink(dir).status, 0);
  // Start at _reset (0xc000), stop at _exit (0xc020), then show _counter,
  // _result and _toggles.
  RunResult r = run_program("mspdebug", {"-q", "sim", "prog blink.hex", "set PC 0xc000",
                                         "setbreak 0xc020", "run", "md 0x200 6"},
                            dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The program counter at the breakpoint shows that the program ran through to _exit.
  EXPECT_NE(r.out.find("( PC: 0c020)"), std::string::npos) << r.out;
  // 5, 10 * 0x123 = 0x0b5e, four toggles.
  EXPECT_NE(r.out.find("00200: 05 00 5e 0b 04 00"), std::string::npos) << r.out;
}

TEST(LinkExample, ScriptAgrees) {
  ScratchDir dir;
  RunResult r = run_program("bash", {std::string(NORVEL_SOURCE_DIR) + "/examples/link-example.sh",
                                     NORVEL_BINARY, dir.path()},
                            dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Device 0% full.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<library>\t[ mul16 ]\n"), std::string::npos) << r.out;
  const std::string last = "blink.hex is the image examples/blink/README.md shows\n";
  // With an output shorter than last, the subtraction below would wrap around and substr would
  // throw, so the test must stop here.
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

}  // namespace
