// The command line through the real binary: the usage text, option files and
// what is left behind on every way out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

// Compared with the whole of stdout, so a changed word, space or line order in the binary's usage
// text fails the tests until this copy changes too.
const char* const USAGE =
    "Usage: [options] file [file ...] [-l<f>]\n"
    "  -btext: expression\n"
    "  -bdata: expression\n"
    "  -b<name>: expression\n"
    "  -d   global symbol = expression\n"
    "  -F<pat>: fill unused memory with <pat>\n"
    "  -f<format>: -fmots19 | -fintelhex | -fcoff | -fihx_coff\n"
    "  -L<dir> library search path\n"
    "  -l<f> Search library archive lib<f>.a\n"
    "  -m   Generate map file as <file>.mp\n"
    "  -o<file> Name output file\n"
    "  -R   do not link in startup or library file\n"
    "  @<file> Obtain options from file\n";

class DriverCli : public ::testing::Test {
 protected:
  // Startup file and library are copied in because a link without -R needs both; undef.o serves
  // the link that has to fail.
  void SetUp() override {
    for (const char* f : {"crt430.o", "main.o", "libc430.a", "undef.o"})
      dir.write(f, read_file(fixture(std::string("driver_fixtures/") + f)));
  }
  // TMPDIR points each run at a directory of its own, so whatever tmp_empty() finds there was left
  // by the linker under test.
  RunResult norvel(const Args& args) { return run_norvel(args, dir.path(), {{"TMPDIR", tmp.path()}}); }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp.path()); }

  ScratchDir dir;
  ScratchDir tmp;  // the system temporary directory of the runs
};

TEST_F(DriverCli, UsageText) {
  // An unknown letter, a near miss of the accepted -elim:data and a bare dash all end alike: usage
  // on stdout, nothing on stderr and no image, even where main.o is given.
  for (const Args& args : {Args{"-x"}, Args{"-elimx", "main.o"}, Args{"main.o", "-"}}) {
    RunResult r = norvel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists("main.hex"));
  }
  // A bad format value differs from the cases above in that stderr names the value as well.
  RunResult r = norvel({"-fbogus", "main.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, USAGE);
  EXPECT_EQ(r.err, "!ERROR unknown output format: bogus\n");

  // Accepted and without effect.
  r = norvel({"-elim:data", "-m", "-btext=0x1100", "main.o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(DriverCli, MissingValueIsAClearError) {
  RunResult r = norvel({"main.o", "-o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR option '-o' needs a value\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(DriverCli, OptionFiles) {
  // Covers nesting, a quoted word and a CRLF line end in one link; the output name prog.x has its
  // extension replaced, giving prog.hex.
  dir.write("opts", "-btext=0x1100\n@more\n");
  dir.write("more", "\"-o\" prog.x main.o\r\n");
  RunResult r = norvel({"@opts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.exists("prog.hex"));
  // A plain @ keeps its file, unlike the @- form tested below.
  EXPECT_TRUE(dir.exists("opts"));

  dir.write("self", "main.o @self\n");
  r = norvel({"@self"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR option file 'self' includes itself\n");

  r = norvel({"@nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "can't open file nothere\n");
}

TEST_F(DriverCli, DashAtFilesAreDeletedOnEveryExit) {
  struct Case {
    std::string content;
    int status;
  } cases[] = {
      {"-btext=0x1100 main.o", 0},  // success
      {"-R undef.o", 1},            // failed link
      {"-x", 1},                    // usage
      {"main.o -o", 1},             // fatal option error
      {"main.o libc430.a libmissing.a", 1},  // fatal error in the library pass
  };
  for (const auto& c : cases) {
    // Written anew each round, since the run before has deleted it. This file lies in dir and is
    // unrelated to the directory held by the member tmp.
    dir.write("tmp", c.content);
    RunResult r = norvel({"@-tmp"});
    EXPECT_EQ(r.status, c.status) << c.content << r.err;
    EXPECT_FALSE(dir.exists("tmp")) << c.content;
    EXPECT_TRUE(tmp_empty()) << c.content;  // nor is the library's temporary file left
  }

  // All of them, however many.
  Args args;
  // Odd numbers use the joined form (@-opt1), even ones two words (@- opt0), so both spellings mix
  // on one command line. Only opt13 has content; the thirteen empty files before it must add no
  // arguments and still be deleted.
  for (int i = 0; i < 14; ++i) {
    std::string name = "opt" + std::to_string(i);
    dir.write(name, i == 13 ? "-btext=0x1100 main.o" : "");
    args.push_back(i % 2 ? "@-" + name : "@-");
    if (i % 2 == 0) args.push_back(name);
  }
  RunResult r = norvel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(dir.exists("opt" + std::to_string(i))) << i;
}

}  // namespace
