// Whole links through the real binary that exercise every relocation mode in
// both byte orders, several modules in one area, a definition with two
// ranges, overlay and absolute areas and end symbols; HEX and S1 output are
// compared byte for byte with the listings in link_fixtures/ (each byte is
// worked out in the comments of the fixture objects).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

class LinkModes : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"modes_hi.o", "modes_lo.o", "other.o"})
      dir.write(f, read_file(fixture(std::string("link_fixtures/") + f)));
  }
  RunResult norvel(Args extra) {
    Args args = {"-R", "-btext:0x1100.0x111f:0x2000.0x20ff", "-o", "modes"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"modes_hi.o", "modes_lo.o", "other.o"});
    return run_norvel(args, dir.path());
  }
  ScratchDir dir;
};

TEST_F(LinkModes, IntelHex) {
  RunResult r = norvel({});
  EXPECT_EQ(r.status, 0) << r.err;
  // __text_end is 0x2014: 8212 * 100 / 65535.
  EXPECT_EQ(r.err, "Device 12% full.\n");
  EXPECT_EQ(dir.read("modes.hex"), read_file(fixture("link_fixtures/modes.hex")));
}

TEST_F(LinkModes, S1RecordsFollowTheRelocationRecords) {
  RunResult r = norvel({"-fmots19"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("modes.s19"), read_file(fixture("link_fixtures/modes.s19")));
  EXPECT_FALSE(dir.exists("modes.hex"));
}

TEST_F(LinkModes, BothFormatsHoldTheSameBytes) {
  if (!have_program("srec_cat") || !have_program("srec_info")) GTEST_SKIP() << "srecord missing";
  ASSERT_EQ(norvel({}).status, 0);
  ASSERT_EQ(norvel({"-fmots19"}).status, 0);
  for (const char* f : {"modes.hex", "modes.s19"}) {
    RunResult info = run_program("srec_info", {f, std::string(f).ends_with("hex") ? "-Intel" : "-Motorola"},
                                 dir.path());
    EXPECT_EQ(info.status, 0) << f << info.err;
  }
  RunResult a = run_program("srec_cat", {"modes.hex", "-Intel", "-o", "a.bin", "-Binary"}, dir.path());
  RunResult b = run_program("srec_cat", {"modes.s19", "-Motorola", "-o", "b.bin", "-Binary"},
                            dir.path());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(dir.read("a.bin"), dir.read("b.bin"));
}

TEST_F(LinkModes, FillAllWritesTheWholeAddressSpace) {
  RunResult r = norvel({"-F0x5a"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string hex = dir.read("modes.hex");
  size_t records = 0;
  for (char c : hex) records += c == '\n';
  EXPECT_EQ(records, 3277u + 1);
  // Records start at multiples of 20; the one at 0x1108 holds linked bytes,
  // the fill byte of the gap at 0x110d, and fill behind the overlay area.
  EXPECT_NE(hex.find(":14110800" "033CFA3F03" "5A" "11223344A1A2A3A4A5A6" "5A5A5A5A"),
            std::string::npos)
      << hex.substr(0, 400);
}

}  // namespace
