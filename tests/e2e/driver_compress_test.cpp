// The driver's side of the Code Compressor: when it runs, the summary line,
// the recovery from an abandoned run and what is written afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testutil.h"

namespace {

class DriverCompress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"comp.o", "crt430.o", "main.o", "libc430.a"})
      dir.write(f, read_file(fixture(std::string("driver_fixtures/") + f)));
  }
  ScratchDir dir;
};

TEST_F(DriverCompress, SummaryLineAndSmallerImage) {
  RunResult plain = run_norvel({"-R", "-btext=0x1100", "comp.o", "-o", "plain"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult r = run_norvel({"-R", "-O", "-btext=0x1100", "comp.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.err, m,
      std::regex("(\\d+) bytes before Code Compression, (\\d+) after\\. (\\d+)% reduction\\.\n"
                 "Device (\\d+)% full\\.\n")))
      << r.err;
  unsigned before = std::stoul(m[1]), after = std::stoul(m[2]), percent = std::stoul(m[3]);
  EXPECT_EQ(before, 42u);  // the whole text of comp.o
  EXPECT_LT(after, before);
  EXPECT_EQ(percent, (before - after) * 100 / before);
  EXPECT_NE(dir.read("comp.hex"), dir.read("plain.hex"));
  EXPECT_TRUE(dir.exists("comp.mp"));
  EXPECT_FALSE(dir.exists("comp.mp2"));  // only with -D
}

TEST_F(DriverCompress, SkippedSilentlyWithoutTheRegionSymbols) {
  // main.o's link defines no __func_lit_start / __func_lit_end.
  RunResult r = run_norvel({"-O", "-btext=0x1100", "main.o"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Device 6% full.\n");
}

TEST_F(DriverCompress, AbandonedRunFailsTheLink) {
  // A listing file that cannot be written makes the compressor give up.
  std::filesystem::create_directory(dir.file("comp.dis"));
  RunResult r = run_norvel({"-R", "-D", "-O", "-btext=0x1100", "comp.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Code Compressor optimizer not run.\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(r.err.find("Device"), std::string::npos);
  // The map before compression is written whatever happens; the final one not.
  EXPECT_TRUE(dir.exists("comp.mp2"));
  EXPECT_FALSE(dir.exists("comp.mp"));
}

}  // namespace
