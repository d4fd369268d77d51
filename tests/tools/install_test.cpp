// The installed tool chain: `cmake --install` of this build into a fresh
// prefix gives bin/ with the tools, the run-time in lib/norvel and its
// headers in lib/norvel/include.  The prefix is then moved elsewhere, so
// that only a tool chain that finds its parts relative to itself still
// works, and an example is compiled, linked and run from there, with
// norvel-run's exit status as the verdict.
#include <gtest/gtest.h>

#include <filesystem>

#include "toolchain.h"

using namespace toolchain;

namespace {

namespace fs = std::filesystem;

std::string build_dir() { return fs::path(NORVEL_BINARY).parent_path().string(); }

}  // namespace

TEST(Install, PrefixHoldsAWorkingToolChainWhereverItIsMoved) {
  if (!have_program("cmake")) GTEST_SKIP() << "no cmake";
  ScratchDir dir;
  RunResult inst = run_program("cmake", {"--install", build_dir(), "--prefix", dir.file("first")}, dir.path());
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  for (const char* f : {"bin/norvel", "bin/norvel-import", "bin/norvel-device", "bin/norvel-cc", "bin/norvel-run",
                        "lib/norvel/crt430.o", "lib/norvel/libc430.a", "lib/norvel/include/string.h",
                        "lib/norvel/include/stdlib.h", "share/doc/norvel/README.md"})
    EXPECT_TRUE(file_exists(dir.file("first/") + f)) << f;
  EXPECT_EQ(read_file(dir.file("first/lib/norvel/libc430.a")), read_file(runtime_dir() + "/libc430.a"));

  fs::rename(dir.file("first"), dir.file("moved"));
  const std::string bin = dir.file("moved/bin/");
  // Nothing of the installed tools points back into the build or source tree.
  for (const char* script : {"norvel-cc", "norvel-run"}) {
    std::string text = read_file(bin + script);
    EXPECT_EQ(text.find(build_dir()), std::string::npos) << script << " names the build tree";
    EXPECT_EQ(text.find(source_dir()), std::string::npos) << script << " names the source tree";
  }
  for (const char* tool : {"norvel-import", "norvel-run", "norvel-cc"}) {
    RunResult v = run_program(bin + tool, {"--version"}, dir.path());
    EXPECT_EQ(v.status, 0) << tool;
    EXPECT_EQ(v.out.rfind(std::string(tool) + " ", 0), 0u) << v.out;
    EXPECT_EQ(v.out.find('@'), std::string::npos) << v.out;
  }

  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc for the example";
  RunResult cc = run_program(bin + "norvel-cc", {"-o", "crc", examples_dir() + "/crc.c"}, dir.path(), {}, 120);
  ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
  EXPECT_TRUE(dir.exists("crc.hex"));
  std::string map = dir.read("crc.mp");
  EXPECT_NE(map.find("lib/norvel/crt430.o"), std::string::npos) << map;
  EXPECT_EQ(map.find(build_dir()), std::string::npos) << map;
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug to run the example";
  RunResult run = run_program(bin + "norvel-run", {"crc", "checks:4"}, dir.path(), {}, 120);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "exit 0\nchecks 13 00 00 00\n");
}
