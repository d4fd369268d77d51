// Suffix tree construction over MSP430-like code, 16 KiB to 1 MiB.
//
// The compressor builds one tree over the bytes of the text area plus a
// terminator.  The generated code draws 16-bit instruction words from a small
// vocabulary (register moves, adds, pushes and pops, compares, jumps, calls
// with their immediate words), mostly common ones, and copies earlier
// stretches with a changed word now and then -- as compiled code repeats its
// prologues, epilogues and idioms.  Construction must be linear: the time per
// symbol should stay flat as the size grows.  BM_RepeatTreeBuild times the
// walk of the same tree from a suffix array (repeattree.h), which the
// compressor uses instead; BM_RepeatTreeBuildBytes the same from the bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>
#include <vector>

#include "base/lkdiag.h"
#include "util/arena.h"
#include "util/repeattree.h"
#include "util/suffixtree.h"
#include "util/xhashtable.h"

namespace {

std::vector<int32_t> code_text(size_t bytes) {
  static const uint16_t vocabulary[] = {
      0x4F0E, 0x4E0F, 0x4D0C, 0x4C0D, 0x5F0E, 0x5E0F, 0x8F0E, 0x9F0E,  // mov/add/sub/cmp rN,rM
      0x120B, 0x120A, 0x1209, 0x413B, 0x413A, 0x4139, 0x4130,          // push, pop, ret
      0x430F, 0x431F, 0x432F, 0x4F82, 0x4FA2, 0x93CF, 0xC312, 0x1000,  // constants, stores, tst, rrc
      0x2001, 0x2403, 0x23FA, 0x3C05, 0x3BFE, 0x27F8, 0x2C02, 0x3FFD,  // jumps
      0x12B0, 0x403F, 0x4034, 0x50B1, 0x8031, 0x1C02, 0x0200, 0x00FF,  // call #, mov #, sp, immediates
  };
  constexpr size_t V = sizeof vocabulary / sizeof vocabulary[0];
  std::mt19937 rng(430);
  std::vector<uint16_t> words;
  const size_t nwords = bytes / 2;
  while (words.size() < nwords) {
    if (words.size() > 64 && rng() % 4 != 0) {
      // Copy an earlier stretch of 4 to 40 words, changing one word sometimes.
      size_t len = 4 + rng() % 37;
      size_t from = rng() % (words.size() - len);
      for (size_t k = 0; k < len; k++)
        words.push_back(rng() % 16 == 0 ? vocabulary[rng() % V] : words[from + k]);
    } else {
      // Fresh code: a skewed choice so that a few words dominate.
      for (int k = 0; k < 6; k++) {
        size_t i = rng() % V;
        words.push_back(vocabulary[rng() % 2 ? i % 8 : i]);
      }
    }
  }
  words.resize(nwords);
  std::vector<int32_t> text;
  text.reserve(bytes + 1);
  for (uint16_t w : words) {
    text.push_back(w & 0xFF);
    text.push_back(w >> 8);
  }
  text.push_back(0x10000);  // no byte equals it: every suffix ends at a leaf
  return text;
}

void BM_SuffixTreeBuild(benchmark::State& state) {
  diag_reset();
  const std::vector<int32_t> text = code_text(static_cast<size_t>(state.range(0)));
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t nodes = 0;
  double accesses = 0, probes = 0;
  for (auto _ : state) {
    SuffixTree* t = suffixtree_create(nullptr, text.data(), n);
    nodes = t->nodeCount;
    accesses = t->edge_table.accesses;
    probes = t->edge_table.probes;
    benchmark::DoNotOptimize(nodes);
    suffixtree_destroy(t);  // its chunks serve the next iteration
  }
  // The work per symbol: flat when construction is linear.
  state.counters["nodes"] = nodes;
  state.counters["lookups/sym"] = accesses / n;
  state.counters["probes/sym"] = probes / n;
  state.counters["per_symbol"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SuffixTreeBuild)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// What the compressor's searches take from the tree -- the leaves and the
// internal nodes in the tree's walk order -- from repeattree.h, which builds
// them from a suffix array without the tree.  One record serves all
// iterations, as the strong mode's rounds share one.
void BM_RepeatTreeBuild(benchmark::State& state) {
  const std::vector<int32_t> text = code_text(static_cast<size_t>(state.range(0)));
  const int32_t n = static_cast<int32_t>(text.size());
  RepeatTree rt;
  size_t nodes = 0;
  for (auto _ : state) {
    repeattree_build(&rt, text.data(), n);
    nodes = rt.nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  // Counted as the tree counts them: internal nodes, the root and the leaves.
  state.counters["nodes"] = static_cast<double>(nodes + 1 + static_cast<size_t>(n));
  state.counters["per_symbol"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RepeatTreeBuild)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The same text as bytes, the form the ordinary search builds from (the
// terminator implied).
void BM_RepeatTreeBuildBytes(benchmark::State& state) {
  const std::vector<int32_t> text = code_text(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> bytes(text.begin(), text.end() - 1);
  const int32_t n = static_cast<int32_t>(text.size());
  RepeatTree rt;
  size_t nodes = 0;
  for (auto _ : state) {
    repeattree_build_bytes(&rt, bytes.data(), static_cast<int32_t>(bytes.size()));
    nodes = rt.nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes + 1 + static_cast<size_t>(n));
  state.counters["per_symbol"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// 48 KiB is the text of the "big" program of bench/vs_lld.py, whose -O link
// builds this tree once.
BENCHMARK(BM_RepeatTreeBuildBytes)->Arg(16 << 10)->Arg(48 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

// The build the -O link makes: once, into a fresh record, so that every page
// of its block is touched for the first time.  "faults" counts the page
// faults of one build (with 2 MiB pages granted, a few; without, some 280 at
// 48 KiB).  The block goes back to the system after each iteration, which
// may hand the same pages out again more cheaply than to a new process.
long minor_faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

void BM_RepeatTreeBuildBytesFresh(benchmark::State& state) {
  const std::vector<int32_t> text = code_text(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> bytes(text.begin(), text.end() - 1);
  long faults = 0;
  for (auto _ : state) {
    const long before = minor_faults();
    RepeatTree rt;
    repeattree_build_bytes(&rt, bytes.data(), static_cast<int32_t>(bytes.size()));
    benchmark::DoNotOptimize(rt.nodes.size());
    faults += minor_faults() - before;
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_RepeatTreeBuildBytesFresh)->Arg(16 << 10)->Arg(48 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
