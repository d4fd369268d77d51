// Diagnostics of the reader, the layout and the relocation through the real
// binary: the exact text with its "!E file(line): " prefix, whether the link
// goes on, the exit status, and bad input that must never crash.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Links one object text at a time and checks how bad records end the link. link() writes the text
// to f.o in the fixture's scratch directory and runs the linker there; the tests pass the result
// to expect_clean_failure() and, where the input is fixed, compare stderr exactly. The number in
// parentheses in an expected message is a line of f.o, so a line added to a content string shifts
// it. Tests that loop over cases reuse one directory and overwrite f.o.
class LinkErrors : public testing::Test {
 protected:
  RunResult link(const std::string& content, std::vector<std::string> extra = {}) {
    dir.write("f.o", content);
    std::vector<std::string> args = {"-R", "-o", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("f.o");
    return run_norvel(args, dir.path());
  }
  ScratchDir dir;
};

// No sanitizer report, no signal: a clean exit with status 1.
void expect_clean_failure(const RunResult& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  // The status alone would not show these: AddressSanitizer also exits with 1 by default, and
  // UndefinedBehaviorSanitizer prints "runtime error" and by default carries on.
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("!X "), std::string::npos) << r.err;
}

TEST_F(LinkErrors, CountedErrorsLetPassTwoFinish) {
  RunResult r = link(
      "XH\n"
      "H 2 areas 1 global symbols\n"
      "M counted\n"
      "A text size 10 flags 0\n"
      "A text size 4 flags 20\n"
      "S far Equ4000\n"
      "T 00 00 00 3C\n"
      "R 00 00 00 00 82 02 00 00\n"
      "T 00 02 01 02\n"
      "R 00 00 00 00 02 02 00 01\n"
      "T 00 02 01 02\n"
      "R 00 00 00 05\n"
      "T 00 00 AA BB\n"
      "R 00 00 00 00\n",
      {"-btext:0x1100"});
  expect_clean_failure(r);
  EXPECT_EQ(r.err,
            "!E f.o(5): conflicting flags in area 'text'\n"
            "!E f.o(8): PC relative offset larger than 10 bits to 'far'\n"
            "!E f.o(10): R symbol error\n"
            "!E f.o(12): R area error\n"
            "!E f.o(14): Code address 0x1100 already contains a value\n"
            "!E f.o(14): Code address 0x1101 already contains a value\n");
  // With errors counted no HEX file shows (it was opened, as a temporary).
  EXPECT_FALSE(dir.exists("out.hex"));
  EXPECT_FALSE(dir.exists("out.mp"));
}

// S1 records are written during pass 2, but of a failed link none shows.
TEST_F(LinkErrors, S1RecordsWrittenBeforeTheErrorNeverShow) {
  RunResult r = link(
      "XH\n"
      "H 1 areas 0 global symbols\n"
      "A text size 4 flags 0\n"
      "T 00 00 01 02\n"
      "R 00 00 00 00\n"
      "T 00 02 03 04\n"
      "R 00 00 00 01\n",
      {"-fmots19"});
  expect_clean_failure(r);
  EXPECT_EQ(r.err, "!E f.o(7): R area error\n");
  EXPECT_FALSE(dir.exists("out.s19"));
}

TEST_F(LinkErrors, FatalErrorsStopAtOnce) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> options;
    // In the allocation case the radix is hex, so each size 20 is 32 bytes. Four areas need 128
    // bytes, the range 0x100-0x10F has 16, and 128 - 16 = 112 = 0x70, reported once after the
    // first failure.
    std::string err;
  } cases[] = {
      {"area overflow", "H 1 areas 0 global symbols\nA a size 0 flags 0\nA b size 0 flags 0\nA c size 0 flags 0\n",
       {}, "!E f.o(3): header area list overflow\n"},
      {"symbol overflow", "H 1 areas 0 global symbols\nA a size 0 flags 0\nS x Def0000\n", {},
       "!E f.o(3): header symbol list overflow\n"},
      {"symbol type", "H 1 areas 1 global symbols\nA a size 0 flags 0\nS x Gee0000\n", {},
       "!E f.o(3): invalid symbol type G for 'x'\n"},
      {"no header", "; a symbol without a module\nS x Def0000\n", {}, "!E f.o(2): no header defined\n"},
      {"idata and data",
       "XL\nH 2 areas 0 global symbols\nA idata size 4 flags 0\nA data size 6 flags 20\n", {},
       "!E f.o(4): idata area 4 bytes not the same size as data area 6 bytes!\n"},
      {"four allocation failures",
       "XL\nH 4 areas 0 global symbols\nA text size 20 flags 0\nA text size 20 flags 0\n"
       "A text size 20 flags 0\nA text size 20 flags 0\n",
       {"-btext:0x100.0x10f"},
       "want size 32\nlo 256 hi 271 size 16\n!E f.o(6): area 'text' not large enough\n"
       "!E f.o(6): area 'text' overflows 0x0100-0x010F by 0x70 (112) bytes\n"
       "want size 32\nlo 256 hi 271 size 16\n!E f.o(6): area 'text' not large enough\n"
       "want size 32\nlo 256 hi 271 size 16\n!E f.o(6): area 'text' not large enough\n"
       "want size 32\nlo 256 hi 271 size 16\n!E f.o(6): area 'text' not large enough\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = link(c.content, c.options);
    expect_clean_failure(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(dir.exists("out.hex"));
  }
}

TEST_F(LinkErrors, BadInputGetsAClearError) {
  std::string long_text = "XH\nH 1 areas 0 global symbols\nA text size 4 flags 0\nT 00 00";
  for (int k = 0; k < 300000; ++k) long_text += " 01";
  long_text += "\nR 00 00 00 00\n";
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the "nul bytes" case holds a NUL: it is built
    // with its length of 50, without which the text would end after "A te".
    std::string content;
    std::string err;
  } cases[] = {
      {"truncated in a record",
       "XH\nH 1 areas 0 global symbols\nA text size 4 flags 0\nT 00 00 01 02\nR 00 0",
       "!E f.o(5): 'R' record: missing number\n"},
      {"truncated header", "H 1 ar", "!E f.o(1): 'H' record: missing number\n"},
      {"area record without its fields", "H 1 areas 0 global symbols\nA text\n",
       "!E f.o(2): 'A' record: missing number\n"},
      {"huge header counts",
       "XH\nH FFFFFFFF areas FFFFFFFF global symbols\nA text size 2 flags 0\nT 00 00 01 02\n"
       "R 00 00 00 01\n",
       "!E f.o(5): R area error\n"},
      {"a line of a million characters", long_text,
       "!E f.o(4): 'T' record holds more than 16 values\n"},
      {"record values in the wrong radix",
       "H 1 areas 0 global symbols\nA text size 4 flags 0\nT 00 00 0A 0B\nR 00 00 00 00\n",
       "!E f.o(3): 'T' record: '0A' is not a number of radix 10\n"},
      {"empty file", "", "!E f.o(0): no object module in this file (no header record)\n"},
      {"nul bytes", std::string("H 1 areas 0 global symbols\nA te\0xt size 0 flags 0\n", 50),
       "!E f.o(2): binary data where a record should be\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = link(c.content);
    expect_clean_failure(r);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LinkErrors, BinaryGarbageNeverCrashes) {
  // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 rng(1985);
  for (int round = 0; round < 8; ++round) {
    std::string junk;
    size_t n = 1000 + rng() % 60000;
    for (size_t k = 0; k < n; ++k) junk += static_cast<char>(rng() & 0xff);
    RunResult r = link(junk);
    SCOPED_TRACE(round);
    expect_clean_failure(r);
    EXPECT_NE(r.err.find("!E f.o("), std::string::npos);
  }
}

}  // namespace
