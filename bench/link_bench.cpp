// Times the real norvel binary on the synthetic program of gen_link.py at
// scales 1, 2 and 4 (2,000, 4,000 and 8,000 object modules; 1, 2 and 4 MiB
// of text records; archives of 5,000, 10,000 and 20,000 modules), with and
// without the archive.  Each run is a child process, so the counter
// peak_rss_KiB is the linker's own peak resident memory.  The cost should
// grow linearly: twice the input, twice the time and at most twice the
// memory.  BM_Passes runs the two object passes with the layout in-process,
// without the library pass, so that their share can be told apart.
// BM_ReadInputs reads 1,000, 2,000 and 4,000 small modules of one directory
// into the file store, as the library pass does: the cost of many small
// inputs, mostly their system calls (the status before the open, the open,
// one read, and the close, which the store puts off to close a run of
// descriptors in one call; the second argument 0 has each closed at once,
// for comparison).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "driver/lkroute.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lksym.h"

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string dir;
  std::vector<std::string> args;  // the whole command line after argv[0]
};

std::vector<std::string>& scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_scratch() {
  for (const std::string& d : scratch_dirs()) fs::remove_all(d);
}

// Generates (once per scale and variant) the input in a scratch folder.
const Input& input(int scale, bool with_lib) {
  static std::map<std::pair<int, bool>, Input> cache;
  auto key = std::make_pair(scale, with_lib);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (scratch_dirs().empty()) std::atexit(remove_scratch);

  Input in;
  in.dir = (fs::temp_directory_path() / ("norvel-bench-" + std::to_string(getpid()) + "-" +
                                         std::to_string(scale) + (with_lib ? "" : "-nolib")))
               .string();
  scratch_dirs().push_back(in.dir);
  std::string cmd = std::string("python3 '") + NORVEL_BENCH_DIR + "/gen_link.py' " +
                    std::to_string(scale) + " '" + in.dir + "'" + (with_lib ? "" : " nolib");
  if (std::system(cmd.c_str()) != 0) std::abort();
  in.args = {"-R", "-blit:0x1000.0xffdf", "-btext:0x1000.0xffdf", "-bovl:0x200", "-o", "big"};
  std::ifstream list(in.dir + "/args.txt");
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) in.args.push_back(line);
  return cache.emplace(key, std::move(in)).first->second;
}

// Runs norvel once; answers its exit status and adds its peak memory.
int run_once(const Input& in, long* peak_kib) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(in.dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    std::string program = NORVEL_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copy = in.args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (ru.ru_maxrss > *peak_kib) *peak_kib = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void link_at_scale(benchmark::State& state, bool with_lib) {
  int scale = static_cast<int>(state.range(0));
  const Input& in = input(scale, with_lib);
  long peak = 0;
  for (auto _ : state) {
    // Without the archive the library symbols are simply not referenced, so
    // both variants link cleanly.
    if (run_once(in, &peak) != 0) {
      state.SkipWithError("norvel failed");
      break;
    }
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["modules"] = 2000.0 * scale;
}

void BM_Link(benchmark::State& state) { link_at_scale(state, true); }
void BM_LinkObjectsOnly(benchmark::State& state) { link_at_scale(state, false); }

// The two passes with the layout between them, in-process and without the
// library pass: the reader, the layout, the symbol table and relocation.
void BM_Passes(benchmark::State& state) {
  int scale = static_cast<int>(state.range(0));
  const Input& in = input(scale, false);
  for (auto _ : state) {
    link_reset_all();
    try {
      InputFile** tail = &model_state.files;
      for (const std::string& a : in.args) {
        if (a[0] == '-') {
          if (a[1] == 'b') define_base(a.c_str() + 2, false);
          continue;
        }
        if (a == "big") continue;  // the value of -o
        InputFile* f = new_record<InputFile>();
        f->name = in.dir + "/" + a;
        *tail = f;
        tail = &f->next;
      }
      link_passes();
    } catch (const LinkExit&) {
      state.SkipWithError("link failed");
      break;
    }
    if (diag_state.error_count != 0) {
      state.SkipWithError("link reported errors");
      break;
    }
  }
  link_reset_all();
  state.counters["modules"] = 2000.0 * scale;
}

// A directory of `count` small modules (some 250 bytes each, like those of
// the c1000 .. c4000 programs of vs_lld.py), made once per count.
const std::vector<std::string>& small_modules(int count) {
  static std::map<int, std::vector<std::string>> cache;
  auto it = cache.find(count);
  if (it != cache.end()) return it->second;
  if (scratch_dirs().empty()) std::atexit(remove_scratch);
  fs::path dir = fs::temp_directory_path() /
                 ("norvel-bench-" + std::to_string(getpid()) + "-small-" + std::to_string(count));
  fs::create_directories(dir);
  scratch_dirs().push_back(dir.string());
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i), p = std::to_string(i > 0 ? i - 1 : 0);
    names.push_back((dir / ("m" + n + ".o")).string());
    std::ofstream(names.back()) << "XL\nH 2 areas 4 global symbols\nM m" << n
                                << "\nA text size A flags 0\n; section .text.f_" << n << "\nS f_" << n
                                << " Def0000\nA bss size 2 flags 20\n; section .bss.g_" << n << "\nS g_" << n
                                << " Def0000\nS f_" << p << " Ref0000\nS g_" << p
                                << " Ref0000\nT 00 00 B0 12 00 00 1C 52 00 00 30 41\n"
                                   "R 00 00 00 00 02 04 02 00 02 08 03 00\n";
  }
  return cache.emplace(count, std::move(names)).first->second;
}

void BM_ReadInputs(benchmark::State& state) {
  const std::vector<std::string>& names = small_modules(static_cast<int>(state.range(0)));
  std::vector<InputFile> files(names.size());
  const bool in_runs = state.range(1) != 0;
  for (auto _ : state) {
    file_store_reset();
    diag_state.closing_max = in_runs ? -1 : 0;  // -1: the bound is taken anew
    for (size_t i = 0; i < names.size(); ++i) {
      if (!file_store_read(&files[i], names[i])) {
        state.SkipWithError("an input could not be read");
        break;
      }
    }
    input_directory_release();
  }
  file_store_reset();
  state.counters["us_per_file"] = benchmark::Counter(static_cast<double>(names.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ReadInputs)
    ->ArgsProduct({{1000, 2000, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_Link)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Passes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LinkObjectsOnly)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
