// After --compress=max the writers still describe the program that is
// there: every text address in the map, the debug file and the COFF line
// numbers is the start of an instruction of the compressed text (as its
// second listing, the .ds2, shows them) or the text's end.  The program is
// the writers' fixture (output_fixtures/link), whose main repeats one
// stretch four times around a pinned block.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../output/coffreader.h"
#include "testutil.h"

namespace {

constexpr uint32_t TEXT_START = 0x1100;

class CompressMaxOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"crt430.o", "main.o", "util.o", "libc430.a"})
      dir.write(f, read_file(fixture(std::string("output_fixtures/link/") + f)));
  }
  ScratchDir dir;
};

// The instruction starts of a listing ("T X C J a b  0010 4130  ret").
std::set<uint32_t> listed_starts(const std::string& listing) {
  std::set<uint32_t> starts;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 11)
      starts.insert(TEXT_START + static_cast<uint32_t>(std::stoul(line.substr(7, 4), nullptr, 16)));
  return starts;
}

TEST_F(CompressMaxOutput, MapDebugAndCoffAddressesAreInstructionStarts) {
  RunResult r = run_norvel({"-btext=0x1100", "-bbss=0x200", "-bzpage=0x300", "-bnowhere=0x4000",
                            "-dSTACK_SIZE=0x50", "-dSTACK_TOP=STACK_SIZE+0x9b0", "-g", "-fihx_coff",
                            "-D", "--compress=max", "main.o", "util.o"},
                           dir.path(), {{"SOURCE_DATE_EPOCH", "1700000000"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("94 bytes before Code Compression, 76 after."), std::string::npos) << r.err;
  const std::set<uint32_t> starts = listed_starts(dir.read("main.ds2"));
  ASSERT_GT(starts.size(), 10u);
  const uint32_t end = TEXT_START + 76;
  auto is_code_place = [&](uint32_t a) {
    return a < TEXT_START || a > end || a == end || starts.count(a) > 0;
  };

  // The map: every symbol of the text.
  std::istringstream map(dir.read("main.mp"));
  std::string line;
  int text_symbols = 0;
  while (std::getline(map, line)) {
    std::istringstream w(line);
    std::string addr, name;
    if (!(w >> addr >> name) || addr.size() != 4 ||
        addr.find_first_not_of("0123456789ABCDEF") != std::string::npos)
      continue;
    uint32_t a = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    if (a >= TEXT_START && a <= end) ++text_symbols;
    EXPECT_TRUE(is_code_place(a)) << line;
  }
  EXPECT_GE(text_symbols, 5);

  // The debug file: functions, blocks and lines begin at instructions.
  std::istringstream dbg(dir.read("main.dbg"));
  int lines = 0;
  while (std::getline(dbg, line)) {
    std::istringstream w(line);
    std::string tag, what, addr;
    if (!(w >> tag >> what >> addr) || (tag != "LINE" && tag != "FUNC" && tag != "BLOCK")) continue;
    ++lines;
    EXPECT_TRUE(is_code_place(static_cast<uint32_t>(std::stoul(addr, nullptr, 16)))) << line;
  }
  EXPECT_GE(lines, 10);

  // The COFF line numbers.
  std::string bytes = dir.read("main.cof");
  coffreader::File f = coffreader::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  for (const std::string& e : f.errors) ADD_FAILURE() << e;
  ASSERT_FALSE(f.lines.empty());
  for (const coffreader::Line& l : f.lines) {
    if (l.line == 0) continue;  // a function's entry: a symbol index
    EXPECT_TRUE(is_code_place(l.address)) << "line " << l.line << " at " << l.address;
  }
}

}  // namespace
