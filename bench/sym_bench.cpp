// Symbol table lookups at link sizes from a small program to a large one.
// The names follow the compiler's habits (a leading underscore, similar
// lengths), which is the hard case for a byte-sum hash: the sums crowd into
// a narrow band of the 512 buckets.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "driver/lkmain.h"
#include "model/lksym.h"

namespace {

std::vector<std::string> make_names(int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; ++i) names.push_back("_func_" + std::to_string(i * 7919 % 100000));
  return names;
}

void BM_SymLookupExisting(benchmark::State& state) {
  link_reset_all();
  auto names = make_names(static_cast<int>(state.range(0)));
  for (const auto& n : names) sym_lookup(n.c_str(), true);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sym_lookup(names[i].c_str(), false));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SymLookupExisting)->Arg(1000)->Arg(5000)->Arg(20000);

// A whole pass 1 worth of symbol records: every name defined once and
// referenced from three other modules.
void BM_SymPass1(benchmark::State& state) {
  auto names = make_names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    link_reset_all();
    for (const auto& n : names) sym_define(n.c_str(), false, 0, nullptr);
    for (int r = 0; r < 3; ++r)
      for (const auto& n : names) sym_reference(n.c_str(), 0);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_SymPass1)->Arg(1000)->Arg(5000)->Arg(20000);

}  // namespace
