// Compressed programs must behave exactly like the uncompressed ones.  Each
// program is built twice with the tool chain of this build (clang or llvm-mc,
// norvel-import, the C run-time), once with -O, and both images run in
// mspdebug's simulator to the start-up code's halt loop; their exit status
// and their results in RAM must agree, and the compressed text must be
// smaller.
//
// features.s holds the stretches whose rewriting is easy to get wrong:
// stack-relative operands next to pushes of the body's own, a call through
// a register and an absolute branch inside repeated stretches, jumps inside
// and around replaced stretches, function literals, PC-relative operands, an
// interrupt vector and a pinned block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::string build_dir() { return fs::path(NORVEL_BINARY).parent_path().string(); }
std::string norvel_cc() { return build_dir() + "/tools/norvel-cc"; }
std::string norvel_run() { return build_dir() + "/tools/norvel-run"; }

struct Sim {
  int status = -1;   // of norvel-run: the program's exit status when it reached its halt loop
  std::string out;   // "exit N" and one line per symbol
};

class CompressRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"clang", "llvm-mc", "mspdebug", "bash"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!file_exists(norvel_cc()) || !file_exists(build_dir() + "/runtime/crt430.o"))
      GTEST_SKIP() << "the tool chain of this build (norvel-cc, the run-time) is not built";
  }
  RunResult build(const std::string& source, const std::string& base, bool compress) {
    std::vector<std::string> args = {"-o", base};
    if (compress) args.push_back("--compress");
    args.push_back(source);
    return run_program(norvel_cc(), args, dir.path());
  }
  Sim simulate(const std::string& base, const std::vector<std::string>& symbols) {
    std::vector<std::string> args = {norvel_run(), base};
    args.insert(args.end(), symbols.begin(), symbols.end());
    RunResult r = run_program("bash", args, dir.path(), {}, 240);
    return {r.status, r.out + (r.status ? r.err : "")};
  }
  // Builds, runs and compares one program; answers (before, after) sizes.
  std::pair<unsigned, unsigned> check_same(const std::string& source, const std::string& name,
                                           const std::vector<std::string>& symbols) {
    RunResult plain = build(source, name, false);
    EXPECT_EQ(plain.status, 0) << plain.err;
    RunResult comp = build(source, name + "_O", true);
    EXPECT_EQ(comp.status, 0) << comp.err;
    unsigned before = 0, after = 0, percent = 0;
    size_t at = comp.err.find(" bytes before Code Compression, ");
    size_t line = comp.err.rfind('\n', at == std::string::npos ? 0 : at);
    line = line == std::string::npos ? 0 : line + 1;
    if (at == std::string::npos ||
        std::sscanf(comp.err.c_str() + line, "%u bytes before Code Compression, %u after. %u%% reduction.", &before,
                    &after, &percent) != 3) {
      ADD_FAILURE() << name << ": no compression summary\n" << comp.err;
      return {0, 0};
    }
    EXPECT_EQ(percent, (before - after) * 100 / before) << name;
    EXPECT_LT(after, before) << name;
    Sim a = simulate(name, symbols);
    Sim b = simulate(name + "_O", symbols);
    EXPECT_EQ(a.status, 0) << name << ": " << a.out;
    EXPECT_EQ(b.status, 0) << name << " -O: " << b.out;
    EXPECT_EQ(a.out, b.out) << name;
    EXPECT_EQ(a.out.rfind("exit 0\n", 0), 0u) << name << ": " << a.out;
    std::cout << "  " << name << ": " << before << " -> " << after << " bytes ("
              << (before - after) * 100.0 / before << "% smaller)\n";
    return {before, after};
  }
  ScratchDir dir;
};

TEST_F(CompressRun, FeaturesProgram) {
  check_same(fixture("compress_fixtures/features.s"), "features", {"results:34", "scratch"});
}

TEST_F(CompressRun, CExamples) {
  std::vector<std::string> sources;
  for (const auto& e : fs::directory_iterator(std::string(NORVEL_SOURCE_DIR) + "/examples/c"))
    if (e.path().extension() == ".c") sources.push_back(e.path().string());
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  for (const std::string& src : sources) {
    std::string name = fs::path(src).stem().string();
    // checks: passed, failed, first failed, count, last value.
    check_same(src, name, {"checks:12"});
  }
}

}  // namespace
