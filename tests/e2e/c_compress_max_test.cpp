// --compress=max keeps behaviour: every program of the examples and the
// compressor fixtures runs in mspdebug's simulator to the same results as
// the plain link, with each strategy alone and with all of them; each
// legality check is shown to matter by switching it off in norvel-faults
// (NORVEL_FAULT=max-<check>, see src/util/fault.h) and watching its case go
// wrong; and texts the mode cannot read fall back to the ordinary -O with a
// warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../tools/toolchain.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

using toolchain::norvel_cc;
using toolchain::norvel_run;

struct Program {
  std::string source;
  std::vector<std::string> symbols;  // what norvel-run prints besides the exit status
};

std::vector<Program> programs() {
  std::vector<Program> list = {{fixture("compress_fixtures/features.s"), {"results:34", "scratch"}},
                               {fixture("compress_fixtures/maxcheck.s"), {"results:22"}}};
  std::vector<std::string> c;
  for (const auto& e : fs::directory_iterator(std::string(NORVEL_SOURCE_DIR) + "/examples/c"))
    if (e.path().extension() == ".c") c.push_back(e.path().string());
  std::sort(c.begin(), c.end());
  for (const std::string& s : c) list.push_back({s, {"checks:12"}});
  return list;
}

// Each strategy alone, then the whole mode.
const char* const MODES[] = {"--compress-strategies=net",
                             "--compress-strategies=insn",
                             "--compress-strategies=tail",
                             "--compress-strategies=thunk",
                             "--compress-strategies=calls",
                             "--compress-strategies=short,tail",
                             "--compress-strategies=rounds",
                             "--compress-strategies=jumps",
                             "--compress=max"};

class CompressMax : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"clang", "llvm-mc", "mspdebug", "bash"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!file_exists(norvel_cc()) || !file_exists(toolchain::runtime_dir() + "/crt430.o"))
      GTEST_SKIP() << "the tool chain of this build (norvel-cc, the run-time) is not built";
  }
  RunResult build(const std::string& source, const std::string& base, const std::string& mode,
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"-o", base};
    if (!mode.empty()) args.push_back(mode);
    args.push_back(source);
    return run_program(norvel_cc(), args, dir.path(), env);
  }
  // "exit N" and the symbols' bytes, or the failure of the run.
  std::string simulate(const std::string& base, const std::vector<std::string>& symbols) {
    std::vector<std::string> args = {norvel_run(), base};
    args.insert(args.end(), symbols.begin(), symbols.end());
    RunResult r = run_program("bash", args, dir.path(), {}, 240);
    return r.status == 0 ? r.out : "did not halt (" + std::to_string(r.status) + ")";
  }
  static unsigned after_size(const std::string& err) {
    unsigned before = 0, after = 0;
    size_t at = err.find(" bytes before Code Compression, ");
    if (at == std::string::npos) return 0;
    size_t line = err.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return std::sscanf(err.c_str() + line, "%u bytes before Code Compression, %u after.", &before,
                       &after) == 2
               ? after
               : 0;
  }
  ScratchDir dir;
};

TEST_F(CompressMax, EveryProgramRunsTheSameWithEachStrategyAndWithAll) {
  for (const Program& p : programs()) {
    const std::string name = fs::path(p.source).stem().string();
    SCOPED_TRACE(name);
    RunResult plain = build(p.source, name, "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string want = simulate(name, p.symbols);
    ASSERT_EQ(want.rfind("exit 0\n", 0), 0u) << want;
    RunResult o = build(p.source, name + "_O", "--compress");
    ASSERT_EQ(o.status, 0) << o.err;
    int k = 0;
    for (const char* mode : MODES) {
      SCOPED_TRACE(mode);
      const std::string base = name + "_m" + std::to_string(k++);
      RunResult r = build(p.source, base, mode);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("falls back"), std::string::npos) << r.err;
      EXPECT_EQ(simulate(base, p.symbols), want);
      if (std::string(mode) == "--compress=max") {
        // The whole mode saves at least what -O saves.
        EXPECT_GT(after_size(r.err), 0u) << r.err;
        if (after_size(o.err)) {
          EXPECT_LE(after_size(r.err), after_size(o.err));
        }
        std::cout << "  " << name << ": -O " << after_size(o.err) << ", max " << after_size(r.err)
                  << " bytes\n";
      }
    }
  }
}

// The examples at the other optimisation levels give other code shapes
// (frames, jump tables, unrolled loops); the whole mode keeps them running.
TEST_F(CompressMax, ExamplesAtEveryOptimisationLevelRunTheSame) {
  for (const Program& p : programs()) {
    if (fs::path(p.source).extension() != ".c") continue;
    const std::string name = fs::path(p.source).stem().string();
    for (const char* level : {"-Wc,-O0", "-Wc,-O1", "-Wc,-O2", "-Wc,-Oz"}) {
      SCOPED_TRACE(name + " " + level);
      const std::string base = name + "_" + std::string(level).substr(5);
      std::vector<std::string> args = {"-o", base + "_plain", level, p.source};
      ASSERT_EQ(run_program(norvel_cc(), args, dir.path()).status, 0);
      args = {"-o", base + "_max", level, "--compress=max", p.source};
      RunResult r = run_program(norvel_cc(), args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      // Switch tables (at -O0 loaded into a register first) are followed.
      EXPECT_EQ(r.err.find("falls back"), std::string::npos) << r.err;
      EXPECT_EQ(simulate(base + "_max", p.symbols), simulate(base + "_plain", p.symbols));
    }
  }
}

// Each legality check skipped on purpose breaks its case of maxcheck.s (or,
// for the refusal, the table jump of maxrefuse.s).
TEST_F(CompressMax, EachLegalityCheckKeepsItsCaseCorrect) {
  struct Case {
    const char* check;
    const char* fixture;
    const char* symbols;
  };
  const Case CASES[] = {
      {"balance", "maxcheck", "results:22"},      {"targets", "maxcheck", "results:22"},
      {"thunk-depth", "maxcheck", "results:22"},  {"proof", "maxcheck", "results:22"},
      {"pcrel", "maxcheck", "results:22"},        {"refuse", "maxrefuse", "results:4"},
      {"jump-private", "maxcheck", "results:22"}, {"jump-depth", "maxcheck", "results:22"}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.check);
    const std::string src = fixture(std::string("compress_fixtures/") + c.fixture + ".s");
    const std::string base = std::string(c.fixture) + "_" + c.check;
    ASSERT_EQ(build(src, base + "_plain", "").status, 0);
    const std::string want = simulate(base + "_plain", {c.symbols});
    RunResult intact = build(src, base + "_ok", "--compress=max");
    ASSERT_EQ(intact.status, 0) << intact.err;
    EXPECT_EQ(simulate(base + "_ok", {c.symbols}), want);
    RunResult broken =
        build(src, base + "_broken", "--compress=max",
              {{"NORVEL", NORVEL_FAULTS_BINARY}, {"NORVEL_FAULT", std::string("max-") + c.check}});
    ASSERT_EQ(broken.status, 0) << broken.err;
    EXPECT_NE(simulate(base + "_broken", {c.symbols}), want) << "the check made no difference";
  }
}

TEST_F(CompressMax, AComputedJumpOutsideTheLiteralTablesFallsBackToO) {
  const std::string src = fixture("compress_fixtures/maxrefuse.s");
  RunResult r = build(src, "refuse", "--compress=max");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("!W warning: the instruction is a computed jump at pc offset"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--compress=max falls back to -O."), std::string::npos) << r.err;
  EXPECT_EQ(simulate("refuse", {"results:4"}), "exit 0\nresults 10 00 20 00\n");
}

TEST_F(CompressMax, VectorsAndSymbolsFollowMergedAndOutlinedCode) {
  const std::string src = std::string(NORVEL_SOURCE_DIR) + "/examples/c/sort.c";
  RunResult plain = build(src, "sort_plain", "");
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult r = build(src, "sort", "--compress=max");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string map = dir.read("sort.mp");
  EXPECT_NE(map.find("<created procedures>"), std::string::npos);
  auto image = toolchain::parse_ihex(dir.read("sort.hex"));
  auto vector = [&](uint32_t at) {
    return image.count(at) && image.count(at + 1) ? image[at] | (image[at + 1] << 8) : -1;
  };
  // The reset and timer vectors hold their handlers' new addresses, which
  // moved.
  EXPECT_EQ(vector(0xFFFE),
            static_cast<int>(toolchain::map_symbol(map, "__crt_start").value_or(0)));
  EXPECT_EQ(vector(0xFFEA), static_cast<int>(toolchain::map_symbol(map, "timer_tick").value_or(0)));
  EXPECT_NE(toolchain::map_symbol(dir.read("sort_plain.mp"), "timer_tick"),
            toolchain::map_symbol(map, "timer_tick"));
  // Every function symbol of the map is the start of an instruction the
  // program really has: main still runs when entered through its symbol.
  EXPECT_EQ(simulate("sort", {"checks:12"}), simulate("sort_plain", {"checks:12"}));
}

TEST_F(CompressMax, TheListingsShowWhatEachStrategyDid) {
  const std::string src = std::string(NORVEL_SOURCE_DIR) + "/examples/c/arith.c";
  RunResult r = run_program(norvel_cc(), {"-o", "arith", "-Wl,-D", "--compress=max", src}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string mini = dir.read("arith.mini");
  EXPECT_NE(mini.find("round 1\n"), std::string::npos);
  EXPECT_NE(mini.find("tail: "), std::string::npos);
  EXPECT_NE(mini.find("outline: "), std::string::npos);
  EXPECT_NE(mini.find("summary: "), std::string::npos);
  EXPECT_TRUE(file_exists(dir.path() + "/arith.ds2"));
}

TEST(CompressMaxOptions, UnknownStrategiesAreRefused) {
  ScratchDir dir;
  for (const char* bad :
       {"--compress=maximum", "--compress-strategies=net,bogus", "--compress-strategies=net,"}) {
    RunResult r = run_program(NORVEL_BINARY, {bad, "x.o"}, dir.path());
    EXPECT_EQ(r.status, 1) << bad;
  }
}

}  // namespace
