// Links with the Code Compressor, compared byte for byte: the compressed
// image, map and listings of a program that exercises every fix-up, and the
// links in which the compressor finds nothing worth doing.
//
// compress_fixtures/features.o is features.s imported by norvel-import;
// crt430.o and libc430.a are a snapshot of the run-time, so that these
// expectations do not move when the run-time does.  The golden files were
// checked by running both images in mspdebug's simulator (compress_run_test
// does that again wherever the simulator is installed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

class CompressLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"features.o", "crt430.o", "libc430.a", "norep.o", "twice.o"})
      dir.write(f, read_file(fixture(std::string("compress_fixtures/") + f)));
  }
  std::string golden(const std::string& name) { return read_file(fixture("compress_fixtures/golden/" + name)); }
  RunResult link(std::vector<std::string> extra, const std::string& out, const std::string& object) {
    std::vector<std::string> args = {"-L", ".", "-bdata:0x0200", "-blit:0x1100.0xFFDF", "-d__stack_top=0x0A00"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", out, object});
    return run_norvel(args, dir.path());
  }
  ScratchDir dir;
};

TEST_F(CompressLink, CompressedImageMapAndListings) {
  RunResult plain = link({}, "plain", "features.o");
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult r = link({"-O", "-D"}, "comp", "features.o");
  ASSERT_EQ(r.status, 0) << r.err;
  // The tree statistics come first; then the compressor's own lines.
  const std::string tail =
      "2nd disassembly\n"
      "780 bytes before Code Compression, 752 after. 3% reduction.\n"
      "Device 1% full.\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(r.err.rfind(" textlen=781, edges=", 0), 0u) << r.err;

  EXPECT_EQ(dir.read("plain.hex"), golden("plain.hex"));
  EXPECT_EQ(dir.read("comp.hex"), golden("comp.hex"));
  EXPECT_EQ(dir.read("comp.mp"), golden("comp.mp"));
  EXPECT_EQ(dir.read("comp.dis"), golden("comp.dis"));
  EXPECT_EQ(dir.read("comp.ds2"), golden("comp.ds2"));
  EXPECT_EQ(dir.read("comp.mini"), golden("comp.mini"));
  // The map before compression is the plain link's layout.
  EXPECT_EQ(dir.read("comp.mp2"), golden("comp.mp2"));
}

// Without -D the same image comes out, and no listing is written.
TEST_F(CompressLink, ListingsOnlyWithD) {
  RunResult r = link({"-O"}, "comp", "features.o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "780 bytes before Code Compression, 752 after. 3% reduction.\nDevice 1% full.\n");
  EXPECT_EQ(dir.read("comp.hex"), golden("comp.hex"));
  for (const char* f : {"comp.dis", "comp.ds2", "comp.mini", "comp.mp2"}) EXPECT_FALSE(dir.exists(f)) << f;
}

// Runs that change nothing leave the output exactly as a link without -O.
TEST_F(CompressLink, NothingToGainLeavesTheOutputAsItWas) {
  struct Case {
    const char* object;
    const char* message;
  } cases[] = {
      {"norep.o", "no worthwhile duplicate found\n"},
      {"twice.o", "Sorry. No code saving from using the Code Compressor\n"},
  };
  for (const Case& c : cases) {
    RunResult plain = run_norvel({"-R", "-btext=0x1100", "-o", "plain", c.object}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    RunResult r = run_norvel({"-R", "-O", "-btext=0x1100", "-o", "comp", c.object}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string(c.message) + "Device 6% full.\n") << c.object;
    EXPECT_EQ(dir.read("comp.hex"), dir.read("plain.hex")) << c.object;
    EXPECT_EQ(dir.read("comp.mp"), dir.read("plain.mp")) << c.object;
  }
}

}  // namespace
