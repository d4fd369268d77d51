// Differential test on generated programs: csmith writes random C programs
// that end by printing a CRC-32 of their global state.  Each one is compiled
// for MSP430 with clang, imported, linked in every compressor variant the
// linker offers (plain, -O, --compress=max when accepted) and run in mspdebug's
// simulator; all variants must agree on the checksum and the exit status.
//
// There is no printf on the target: csmith_shim.c gives one that keeps the
// final checksum ("checksum = %X") in the RAM word csmith_checksum, which the
// test reads after the run.  clang defines MSP430, which would select csmith's
// own MSP430 platform header (it does not build here), hence -UMSP430.
//
// The suite runs a fixed list of seeds (csmith 2.3.0 makes the same program
// from a seed), split into shards that ctest runs side by side.  A longer run
// takes more seeds from the environment: NORVEL_CSMITH_SEEDS=N runs seeds
// 1..N, NORVEL_CSMITH_SEEDS=A-B runs A..B.  Programs that do not compile for a
// 16-bit target, do not fit the flash, do not finish within the time budget or
// compute another checksum when linked two bytes higher are skipped and
// counted, never failed; a checksum that differs between variants fails,
// naming the seed and the command that makes its program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "../tools/differential.h"

using namespace toolchain;

namespace {

const char* const CSMITH_OPTIONS[] = {
    "--no-argc", "--no-float", "--no-bitfields", "--max-funcs", "8", "--max-block-depth", "3",
    "--max-array-len-per-dim", "4", "--max-struct-fields", "4", "--max-expr-complexity", "6", "--quiet"};

// Seeds whose programs build and finish within a fraction of a second each.
const unsigned FIXED_SEEDS[] = {1,  2,  3,  4,  6,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
constexpr unsigned SHARDS = 6;
constexpr int PLAIN_BUDGET_SECONDS = 20;    // beyond this a program is skipped
constexpr int VARIANT_BUDGET_SECONDS = 60;  // a compressed one that needs longer has failed

std::vector<unsigned> seeds() {
  const char* env = std::getenv("NORVEL_CSMITH_SEEDS");
  if (!env || !*env) return std::vector<unsigned>(std::begin(FIXED_SEEDS), std::end(FIXED_SEEDS));
  std::string s = env;
  unsigned lo = 1, hi = 0;
  size_t dash = s.find('-');
  if (dash == std::string::npos) {
    hi = static_cast<unsigned>(std::stoul(s));
  } else {
    lo = static_cast<unsigned>(std::stoul(s.substr(0, dash)));
    hi = static_cast<unsigned>(std::stoul(s.substr(dash + 1)));
  }
  std::vector<unsigned> out;
  for (unsigned i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

std::string shim_dir() { return std::string(NORVEL_TEST_DIR) + "/c_fixtures/csmith"; }

struct Tally {
  unsigned ran = 0;
  std::map<std::string, std::vector<unsigned>> skipped;  // reason -> seeds
  std::map<std::string, long> saved;        // variant -> bytes saved over all programs
  long plain_bytes = 0;
};

std::string generate_command(unsigned seed) {
  std::string c = "csmith --seed " + std::to_string(seed);
  for (const char* o : CSMITH_OPTIONS) c += std::string(" ") + o;
  return c;
}

void run_seed(unsigned seed, Tally& t) {
  ScratchDir dir;
  std::vector<std::string> gen = {"--seed", std::to_string(seed), "-o", "prog.c"};
  gen.insert(gen.end(), std::begin(CSMITH_OPTIONS), std::end(CSMITH_OPTIONS));
  if (run_program("csmith", gen, dir.path(), {}, 60).status != 0) {
    t.skipped["csmith failed"].push_back(seed);
    return;
  }
  RunResult cc = run_program("bash",
                             {norvel_cc(), "-c", "-o", dir.file("prog"),
                              "-Wc,-UMSP430,-w,-I" + shim_dir() + ",-I/usr/include/csmith", "prog.c",
                              shim_dir() + "/csmith_shim.c"},
                             dir.path(), {}, 120);
  if (cc.status != 0) {
    t.skipped["does not compile for MSP430"].push_back(seed);
    return;
  }
  const std::vector<std::string> objects = {"prog.o", "csmith_shim.o"};
  const std::string linker = NORVEL_BINARY;
  std::vector<differential::Variant> vs = differential::variants(linker, dir.path(), objects);
  differential::Run plain = differential::link_and_run(linker, dir.path(), objects, vs[0], "plain",
                                                       "csmith_checksum", 4, PLAIN_BUDGET_SECONDS);
  if (!plain.linked) {
    t.skipped[plain.link_log.find("Not enough space") != std::string::npos ? "does not fit the flash"
                                                                           : "does not link"].push_back(seed);
    return;
  }
  if (plain.timed_out) {
    t.skipped["does not finish within the budget"].push_back(seed);
    return;
  }
  if (!plain.halted) {
    t.skipped["does not reach the halt loop"].push_back(seed);
    return;
  }
  // A program whose result depends on where its code and constants lie
  // (csmith's programs assume 32-bit int; on a 16-bit target some of them
  // read beyond their arrays) cannot be compared across the compressor,
  // which moves code: the same plain program two bytes higher shows them.
  differential::Variant shifted{"plain, 2 bytes higher", {}, "0x1102.0xFFDF"};
  differential::Run moved = differential::link_and_run(linker, dir.path(), objects, shifted, "shifted",
                                                       "csmith_checksum", 4, PLAIN_BUDGET_SECONDS);
  if (!moved.halted || moved.result != plain.result) {
    t.skipped["depends on the layout"].push_back(seed);
    return;
  }
  t.ran++;
  t.plain_bytes += plain.text_size;
  for (size_t i = 1; i < vs.size(); ++i) {
    const differential::Variant& v = vs[i];
    differential::Run r = differential::link_and_run(linker, dir.path(), objects, v, "v" + std::to_string(i),
                                                     "csmith_checksum", 4, VARIANT_BUDGET_SECONDS);
    ASSERT_TRUE(r.linked) << "seed " << seed << ", " << v.name << ": the link failed\n" << r.link_log;
    EXPECT_TRUE(r.halted) << "seed " << seed << ", " << v.name << ": the program did not reach its halt loop ("
                          << (r.timed_out ? "time budget" : "stopped elsewhere") << ")\n  program: "
                          << generate_command(seed) << "\n" << r.link_log;
    EXPECT_EQ(differential::bytes_text(r.result), differential::bytes_text(plain.result))
        << "seed " << seed << ", " << v.name << ": the checksum and exit status differ from the plain link\n"
        << "  program: " << generate_command(seed);
    t.saved[v.name] += static_cast<long>(plain.text_size) - static_cast<long>(r.text_size);
  }
}

class Csmith : public ::testing::TestWithParam<unsigned> {};

}  // namespace

TEST_P(Csmith, VariantsAgreeOnTheChecksum) {
  for (const char* p : {"csmith", "clang", "llvm-mc", "mspdebug"})
    if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
  if (!file_exists("/usr/include/csmith/csmith.h")) GTEST_SKIP() << "the csmith headers are not installed";
  Tally t;
  const std::vector<unsigned> all = seeds();
  for (size_t i = GetParam(); i < all.size(); i += SHARDS) {
    SCOPED_TRACE("seed " + std::to_string(all[i]));
    run_seed(all[i], t);
  }
  std::cout << "csmith shard " << GetParam() << ": " << t.ran << " programs ran";
  for (auto& [why, which] : t.skipped) {
    std::cout << ", " << which.size() << " skipped (" << why << ":";
    for (unsigned seed : which) std::cout << " " << seed;
    std::cout << ")";
  }
  std::cout << "; text of the plain links " << t.plain_bytes << " bytes";
  for (auto& [v, n] : t.saved) std::cout << ", " << v << " saved " << n;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, Csmith, ::testing::Range(0u, SHARDS));
