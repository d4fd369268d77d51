// The Code Compressor's speed and effect on real MSP430 code.
//
// Each program is linked without -O by the norvel binary of this build; its
// image (from the Intel HEX file) and region bounds (from the map) are then
// put into a fresh in-process link state for every iteration, and only
// run_compressor is timed.  The counters give the text size before and after
// compression and the reduction in percent.  decode_text/<program> times the
// regions, the disassembly, the search's marks and the target map, the
// parts of a run that walk the text besides the tree.  suffix_tree/<program> times the
// construction of the Ukkonen suffix tree over the same text alone (once the
// largest part of a run), tree_walk_ukkonen/<program> that tree and its walk,
// tree_walk_repeattree/<program> the same walk from repeattree.h, which the
// search uses now.  compress_max/<program> runs the strong mode
// (--compress=max) on the same text and also counts the largest stack growth
// it causes.
//
// Programs: the C examples (clang -Os, through norvel-cc), the fix-up
// exerciser of the tests, and "big": the examples compiled at -Os, -O1, -O2,
// -Oz and -O0 with their global names made unique and linked into one
// program of about 48 KiB of code ("big-nojt": the same compiled without
// jump tables).  Without clang the committed imported
// objects are used and "big" is skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compress/decode430.h"
#include "compress/optimize.h"
#include "compress/optmax.h"
#include "driver/lkmain.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "util/repeattree.h"
#include "util/suffixtree.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::vector<uint8_t> data, used;
  std::map<std::string, uint32_t> symbols;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool load(const fs::path& dir, const std::string& base, Program* p) {
  p->name = base;
  p->data.assign(0x10064, 0xFF);
  p->used.assign(0x10064, 0);
  std::istringstream hex(read_text(dir / (base + ".hex")));
  std::string line;
  while (std::getline(hex, line)) {
    if (line.size() < 11 || line[0] != ':') continue;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16)); };
    unsigned n = byte(0), addr = byte(1) << 8 | byte(2);
    if (byte(3) != 0) continue;
    for (unsigned i = 0; i < n; ++i) {
      p->data[addr + i] = byte(4 + i);
      p->used[addr + i] = 1;
    }
  }
  std::istringstream map(read_text(dir / (base + ".mp")));
  while (std::getline(map, line)) {
    std::istringstream w(line);
    std::string a, s;
    if (w >> a >> s && a.find_first_not_of("0123456789ABCDEF") == std::string::npos)
      p->symbols[s] = static_cast<uint32_t>(std::stoul(a, nullptr, 16));
  }
  // The map leaves out an empty function-literal area; it sits just before
  // the text.
  if (!p->symbols.count("__text_start") || !p->symbols.count("__text_end")) return false;
  if (!p->symbols.count("__func_lit_start") || !p->symbols.count("__func_lit_end"))
    p->symbols["__func_lit_start"] = p->symbols["__func_lit_end"] = p->symbols["__text_start"];
  return true;
}

// The shell steps that build the programs; they need clang and friends.
const char* BUILD_SCRIPT = R"(set -e
cc=$1; src=$2; inc=$3; feat=$4
for f in $src/*.c; do n=$(basename $f .c); $cc -o $n $f >/dev/null 2>&1; done
$cc -o features $feat >/dev/null 2>&1
# big_program <dir> <extra clang flags>: the examples at five levels in one link.
big_program() {
dir=$1; extra=$2
mkdir -p $dir && cd $dir
progs=""
for opt in Os O1 O2 Oz O0; do
  for f in $src/*.c; do
    n=$(basename $f .c)_$opt
    case $n in arith_Oz|arith_O0|crc_O0) continue;; esac
    clang -target msp430 -$opt $extra -ffreestanding -fno-common -I$inc -I$src -c $f -o $n.o
    args=""
    for s in $(llvm-nm --defined-only -g $n.o | awk '{print $3}'); do args="$args --redefine-sym $s=${s}_$n"; done
    llvm-objcopy $args $n.o
    # One handler per vector: only the first copy of a program keeps its vector.
    case $opt in Os) ;; *) llvm-objcopy --remove-section=.rela__interrupt_vector_5 --remove-section=__interrupt_vector_5 $n.o;; esac
    progs="$progs $n.o"
  done
done
decls=""; calls=""
for p in $progs; do n=${p%.o}; decls="$decls int main_$n(void);"; calls="$calls f += main_$n();"; done
echo "$decls int main(void) { int f = 0; $calls return f; }" > bigmain.c
clang -target msp430 -Os -ffreestanding -c bigmain.c -o bigmain.o
# Its variables (10 KB) do not fit the 2 KB of RAM: norvel-cc says so and
# fails, leaving the image it linked in its staging folder; that image is all
# the benchmark needs (it is compressed, never run).
$cc --ram 0x0200 --ram-end 0x0A00 --flash 0x0A00.0xFFDF -o ../$dir $progs bigmain.o >/dev/null 2>&1 ||
  cp ../$dir.obj/stage/$dir.hex ../$dir.obj/stage/$dir.mp ..
cd ..
}
big_program big ""
# The same without jump tables: the benchmark runs the compressor on the
# image alone, without the link's record of stored code addresses, so
# --compress=max cannot follow big's switch tables in "lit" and falls back
# (a real link follows them); this one shows what the mode does on 48 KiB.
big_program big-nojt -fno-jump-tables
)";

std::vector<Program>& programs() {
  static std::vector<Program> list = [] {
    std::vector<Program> out;
    fs::path dir = fs::temp_directory_path() / ("norvel-compress-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string src = std::string(NORVEL_SOURCE_DIR);
    const std::string cc = fs::path(NORVEL_BINARY).parent_path().string() + "/tools/norvel-cc";
    std::vector<std::string> names;
    if (have("clang") && have("llvm-nm") && have("llvm-objcopy") && fs::exists(cc)) {
      std::ofstream(dir / "build.sh") << BUILD_SCRIPT;
      std::string cmd = "cd '" + dir.string() + "' && bash build.sh '" + cc + "' '" + src + "/examples/c' '" + src +
                        "/runtime/include' '" + src + "/tests/e2e/compress_fixtures/features.s'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "building the programs failed\n");
      for (const auto& e : fs::directory_iterator(src + "/examples/c"))
        if (e.path().extension() == ".c") names.push_back(e.path().stem().string());
      names.push_back("features");
      names.push_back("big");
      names.push_back("big-nojt");
    } else {
      // The committed objects, with the run-time snapshot of the tests.
      const std::string fx = src + "/tests/e2e/compress_fixtures/";
      std::string cmd = "cd '" + dir.string() + "' && cp '" + fx + "crt430.o' '" + fx + "libc430.a' '" + fx +
                        "features.o' '" + src + "/examples/c/imported/crc.o' . && for p in crc features; do '" +
                        NORVEL_BINARY + "' -L . -bdata:0x0200 -blit:0x1100.0xFFDF -d__stack_top=0x0A00 -o $p $p.o "
                        ">/dev/null 2>&1; done";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "linking the committed objects failed\n");
      names = {"crc", "features"};
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      Program p;
      if (load(dir, n, &p)) out.push_back(std::move(p));
    }
    fs::remove_all(dir);
    return out;
  }();
  return list;
}

// A fresh link state holding the program's image and region symbols.
void prepare(const Program& p) {
  link_reset_all();
  create_memory_map(0xFF, static_cast<uint32_t>(p.data.size()));
  MemoryMap* m = find_memory_map(0);
  m->data = p.data;
  m->used = p.used;
  for (const auto& [name, value] : p.symbols) {
    if (name.rfind("__", 0) != 0) continue;
    Symbol* s = sym_lookup(name.c_str(), true);
    s->flags = SYM_DEF | SYM_ABS;
    s->value = value;
  }
}

// strategies: 0 for -O, else the --compress=max strategy mask.
void BM_Compress(benchmark::State& state, size_t index, uint32_t strategies) {
  if (index >= programs().size()) {
    state.SkipWithError("program not available");
    return;
  }
  const Program& p = programs()[index];
  uint32_t before = 0, saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare(p);
    model_state.settings.compress_max = strategies != 0;
    model_state.settings.compress_strategies = strategies;
    CompressorRegions* rg = compressor_regions();
    before = compressor_text_size(rg);
    state.ResumeTiming();
    TargetMap* map = run_compressor(rg, "", &saved);
    benchmark::DoNotOptimize(map);
  }
  state.counters["bytes_before"] = before;
  state.counters["bytes_after"] = before - saved;
  state.counters["reduction_pct"] = before ? saved * 100.0 / before : 0.0;
  if (strategies) state.counters["stack_growth"] = optmax_state.stats.stack_growth;
  state.SetLabel(p.name);
}

// The parts of a run that read every byte of the text besides the repeat
// tree: the regions and their records, the disassembly, the marks of the
// search and the target map.  The tree is the other half of a run and has
// benchmarks of its own below.
void BM_DecodeText(benchmark::State& state, size_t index) {
  if (index >= programs().size()) {
    state.SkipWithError("program not available");
    return;
  }
  const Program& p = programs()[index];
  for (auto _ : state) {
    state.PauseTiming();
    prepare(p);
    state.ResumeTiming();
    CompressorRegions* rg = compressor_regions();
    mark_vector_targets(rg->vectors, rg->func_lit, rg->text);
    mark_code_blocks(rg->text);
    disassemble_region(rg->text, nullptr);
    ByteMarks marks = mark_special_bytes(rg->text);
    TargetMap* map = build_target_map(rg->text);
    benchmark::DoNotOptimize(marks);
    benchmark::DoNotOptimize(map);
  }
  state.SetLabel(p.name);
}

// The ordinary run's text as symbols: its bytes and the terminator.
std::vector<int32_t> text_symbols(const Program& p) {
  const uint32_t start = p.symbols.at("__text_start"), end = p.symbols.at("__text_end");
  std::vector<int32_t> symbols(p.data.begin() + start, p.data.begin() + end);
  symbols.push_back(0x10000);
  return symbols;
}

// The Ukkonen tree over the same text alone, which the search once built
// (and still builds for the statistics line of -D).
void BM_SuffixTreeOfText(benchmark::State& state, size_t index) {
  if (index >= programs().size()) {
    state.SkipWithError("program not available");
    return;
  }
  const Program& p = programs()[index];
  const std::vector<int32_t> symbols = text_symbols(p);
  for (auto _ : state) {
    SuffixTree* t = suffixtree_create(nullptr, symbols.data(), static_cast<int32_t>(symbols.size()));
    benchmark::DoNotOptimize(t);
    suffixtree_destroy(t);
  }
  state.SetLabel(p.name);
}

// What the search needs from the tree -- its leaves and internal nodes in the
// tree's walk order -- two ways: the walk of the Ukkonen tree, as the search
// once made it, and repeattree_build, which it makes now.  The counters
// must agree.
void BM_TreeWalkOfText(benchmark::State& state, size_t index, bool ukkonen) {
  if (index >= programs().size()) {
    state.SkipWithError("program not available");
    return;
  }
  const Program& p = programs()[index];
  const std::vector<int32_t> symbols = text_symbols(p);
  const int32_t n = static_cast<int32_t>(symbols.size());
  RepeatTree rt;
  size_t nodes = 0;
  uint64_t sum = 0;  // of the leaves weighted by their place, so that the order counts
  for (auto _ : state) {
    if (!ukkonen) {
      repeattree_build(&rt, symbols.data(), n);
      nodes = rt.nodes.size();
      sum = 0;
      for (size_t i = 0; i < rt.leaves.size(); ++i) sum += i * rt.leaves[i];
      continue;
    }
    SuffixTree* t = suffixtree_create(nullptr, symbols.data(), n);
    std::vector<StEdgeIter> stack(1);
    std::vector<uint32_t> depth(1, 0);
    suffixtree_edges_begin(&stack[0], t, 0);
    nodes = 0;
    sum = 0;
    uint64_t leaves = 0;
    while (!stack.empty()) {
      StEdgeIter& it = stack.back();
      if (!suffixtree_edges_valid(&it)) {
        stack.pop_back();
        depth.pop_back();
        nodes++;
        continue;
      }
      const StEdgeIter e = it;
      suffixtree_edges_next(&it);
      const uint32_t d = depth.back() + static_cast<uint32_t>(e.last - e.first + 1);
      if (e.last == n - 1) {
        sum += leaves++ * (static_cast<uint32_t>(n) - d);
        continue;
      }
      stack.emplace_back();
      suffixtree_edges_begin(&stack.back(), t, e.dst_node);
      depth.push_back(d);
    }
    nodes--;  // the root
    suffixtree_destroy(t);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["leaf_order"] = static_cast<double>(sum % 1000000007u);
  state.SetLabel(p.name);
}

const bool registered = [] {
  // Messages of the runs ("no worthwhile duplicate found", warnings) would
  // drown the table.
  if (!std::getenv("NORVEL_BENCH_VERBOSE")) std::freopen("/dev/null", "w", stderr);
  for (size_t i = 0; i < programs().size(); ++i)
    benchmark::RegisterBenchmark(("compress/" + programs()[i].name).c_str(), BM_Compress, i, 0u)
        ->Unit(benchmark::kMillisecond);
  for (size_t i = 0; i < programs().size(); ++i)
    benchmark::RegisterBenchmark(("decode_text/" + programs()[i].name).c_str(), BM_DecodeText, i)
        ->Unit(benchmark::kMicrosecond);
  // The strong mode (--compress=max) on the same programs.
  for (size_t i = 0; i < programs().size(); ++i)
    benchmark::RegisterBenchmark(("compress_max/" + programs()[i].name).c_str(), BM_Compress, i, uint32_t{MAX_ALL})
        ->Unit(benchmark::kMillisecond);
  for (size_t i = 0; i < programs().size(); ++i)
    benchmark::RegisterBenchmark(("suffix_tree/" + programs()[i].name).c_str(), BM_SuffixTreeOfText, i)
        ->Unit(benchmark::kMillisecond);
  for (size_t i = 0; i < programs().size(); ++i) {
    benchmark::RegisterBenchmark(("tree_walk_ukkonen/" + programs()[i].name).c_str(), BM_TreeWalkOfText, i, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tree_walk_repeattree/" + programs()[i].name).c_str(), BM_TreeWalkOfText, i, false)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
