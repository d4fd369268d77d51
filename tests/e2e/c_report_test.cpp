// The size and stack report (--report=<file>) end to end: the text report
// byte for byte, the stack bounds against the deepest stack the simulator
// sees, and the HTML page as a real browser renders it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

const std::vector<std::string> LINK_C = {"-L", runtime_dir(), "-bdata:0x0200", "-blit:0x1100.0xFFDF",
                                         "-d__stack_top=0x0A00"};
constexpr uint32_t RAM_END = 0x0A00;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text report must be the golden file; NORVEL_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& text, const std::string& golden) {
  std::string path = fixture("report_fixtures/" + golden);
  if (std::getenv("NORVEL_UPDATE_GOLDEN")) write_file(path, text);
  EXPECT_EQ(text, read_file(path)) << golden;
}

// The depth column of an entry line of the text report ("reset", "vector 5").
std::optional<int> reported_depth(const std::string& report, const std::string& entry) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("  " + entry + " ", 0) != 0) continue;
    std::istringstream words(line.substr(2 + entry.size()));
    std::string w;
    while (words >> w)
      if (w.find_first_not_of("0123456789") == std::string::npos) return std::stoi(w);
    return std::nullopt;
  }
  return std::nullopt;
}

// Paints RAM from `lo` up to RAM_END, runs base.hex from `pc` to `halt` in
// mspdebug's simulator and answers the lowest address the run changed.  Two
// runs with different paint, so that a pushed byte equal to the paint is
// still seen.  `setup` are mspdebug commands run before the start (for an
// interrupt: the frame the hardware would have pushed, and SP).
std::optional<uint32_t> lowest_write(const std::string& dir, const std::string& base, uint32_t lo, uint32_t pc,
                                     uint32_t halt, const std::vector<std::string>& setup = {},
                                     uint32_t ram_end = RAM_END) {
  const uint32_t RAM_END = ram_end;
  uint32_t lowest = RAM_END;
  for (const char* paint : {"0xa5", "0x5a"}) {
    char fill[64], start[32], stop[32], dump[64];
    std::snprintf(fill, sizeof fill, "fill 0x%x 0x%x %s", lo, RAM_END - lo, paint);
    std::snprintf(start, sizeof start, "set PC 0x%x", pc);
    std::snprintf(stop, sizeof stop, "setbreak 0x%x", halt);
    std::snprintf(dump, sizeof dump, "md 0x%x 0x%x", lo, RAM_END - lo);
    std::vector<std::string> cmds = {"-n", "sim", "prog " + base + ".hex", fill};
    cmds.insert(cmds.end(), setup.begin(), setup.end());
    cmds.insert(cmds.end(), {start, stop, "run", dump});
    RunResult r = run_program("mspdebug", cmds, dir, {}, 240);
    if (r.status != 0) return std::nullopt;
    // Dump lines: "    009d4: a5 a5 05 00 ... |....|".
    std::istringstream in(r.out);
    std::string line;
    bool seen = false;
    uint8_t want = static_cast<uint8_t>(std::stoul(paint, nullptr, 16));
    while (std::getline(in, line)) {
      size_t bar = line.find('|'), colon = line.find(':');
      if (bar == std::string::npos || colon == std::string::npos || colon > bar) continue;
      uint32_t at = 0;
      try {
        at = static_cast<uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16));
      } catch (...) {
        continue;
      }
      if (at < lo || at >= RAM_END) continue;
      seen = true;
      std::istringstream bytes(line.substr(colon + 1, bar - colon - 1));
      std::string b;
      for (uint32_t k = 0; bytes >> b; ++k)
        if (static_cast<uint8_t>(std::stoul(b, nullptr, 16)) != want) lowest = std::min(lowest, at + k);
    }
    if (!seen) return std::nullopt;
  }
  return lowest;
}

RunResult compile(const ScratchDir& dir, const std::string& name, const std::string& source,
                  const std::vector<std::string>& extra) {
  std::vector<std::string> args = {norvel_cc(), "-o", name, "--report", name + ".txt"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(source);
  return run_program("bash", args, dir.path(), {}, 120);
}

bool have_browser() { return have_program("chromium"); }

RunResult browser(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                  "--user-data-dir=" + dir + "/profile"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("chromium", all, dir, {}, 120);
}

// Where CI collects the screenshots.
std::string artifact_dir() {
  std::string d = std::string(NORVEL_BUILD_DIR) + "/artifacts/report";
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace

// The text report of the bundled examples, byte for byte: the blink objects,
// and the committed crc object with and without the Code Compressor.
TEST(Report, TextReportsMatchTheirGoldenFiles) {
  const std::string blink = source_dir() + "/examples/blink/";
  const std::string crc = examples_dir() + "/imported/crc.o";
  struct Case {
    const char* golden;
    std::vector<std::string> args;
  } cases[] = {
      {"blink.txt", {"-L", blink, "-o", "blink", "--report=blink.txt", blink + "main.o", blink + "util.o"}},
      {"crc.txt", with(LINK_C, {"-o", "crc", "--report=crc.txt", crc})},
      {"crc_O.txt", with(LINK_C, {"-O", "-o", "crc_O", "--report=crc_O.txt", crc})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ScratchDir dir;
    RunResult r = run_norvel(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden(dir.read(c.golden), c.golden);
  }
}

// The report is written beside the other outputs and does not change them.
TEST(Report, LeavesTheOtherOutputsAlone) {
  const std::string crc = examples_dir() + "/imported/crc.o";
  ScratchDir plain, reported;
  ASSERT_EQ(run_norvel(with(LINK_C, {"-O", "-o", "crc", crc}), plain.path()).status, 0);
  ASSERT_EQ(run_norvel(with(LINK_C, {"-O", "-o", "crc", "--report=r.html", "--report=r.txt", crc}), reported.path()).status, 0);
  for (const char* f : {"crc.hex", "crc.mp"}) EXPECT_EQ(plain.read(f), reported.read(f)) << f;
  EXPECT_TRUE(reported.exists("r.html"));
  EXPECT_EQ(reported.read("r.txt").rfind("Size and stack report: crc\n", 0), 0u);
}

// RAM left = RAM end - end of the variables - worst-case stack; below zero it warns.
TEST(Report, WarnsWhenTheStackMayReachTheVariables) {
  const std::string crc = examples_dir() + "/imported/crc.o";
  ScratchDir dir;
  RunResult r = run_norvel(with(LINK_C, {"-o", "crc", "--report=crc.txt", "--ram-end=0x0450", crc}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("!W warning: the worst-case stack (54 bytes) may overrun the variables by 36 bytes.\n"),
            std::string::npos)
      << r.err;
  std::string text = dir.read("crc.txt");
  EXPECT_NE(text.find("  RAM left: 0450 (RAM end) - 043E (end of variables) - 54 (stack) = -36 bytes\n"
                      "  warning: the stack may overrun the variables\n"),
            std::string::npos)
      << text;
}

TEST(Report, BadOptionsAreRefused) {
  const std::string crc = examples_dir() + "/imported/crc.o";
  struct Case {
    const char* option;
    const char* message;
  } cases[] = {
      {"--ram-end=zz", "bad RAM end 'zz'"},
      {"--ram-end=0x10001", "bad RAM end '0x10001'"},
      {"--ram-end=-2", "bad RAM end '-2'"},
      {"--report=", "Usage:"},
      {"--reports=x.txt", "Usage:"},
      {"--report=no/such/dir/r.txt", "cannot create 'no/such/dir/r.txt'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ScratchDir dir;
    RunResult r = run_norvel(with(LINK_C, {"-o", "crc", c.option, crc}), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

// The deepest stack the simulator sees never exceeds the computed bound, for
// every C example with and without the Code Compressor; on the straight-line
// program, whose every frame byte is written, the bound is exact (margin 0).
// parser's recursive-descent evaluator has no bound, and says why.  stackptr
// calls through function pointers in writable data.
TEST(Report, StackBoundsHoldInTheSimulator) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  struct Program {
    std::string name, source;
    int margin;  // how far the bound may lie above the deepest stack seen; -1: any
    const char* unbounded = nullptr;  // the reason, for a program without a bound
  };
  const std::vector<Program> programs = {
      {"stackline", fixture("c_fixtures/stackline.c"), 0},
      {"stackptr", fixture("c_fixtures/stackptr.c"), 0},
      {"crc", examples_dir() + "/crc.c", -1},
      {"sort", examples_dir() + "/sort.c", -1},
      {"parser", examples_dir() + "/parser.c", -1, "unbounded  unbounded: recursion through parser:"},
      {"arith", examples_dir() + "/arith.c", -1},
  };
  for (const Program& p : programs) {
    for (bool compress : {false, true}) {
      std::string name = p.name + (compress ? "_O" : "");
      SCOPED_TRACE(name);
      ScratchDir dir;
      RunResult r = compile(dir, name, p.source, compress ? std::vector<std::string>{"--compress"} : std::vector<std::string>{});
      ASSERT_EQ(r.status, 0) << r.err;
      std::string report = dir.read(name + ".txt"), map = dir.read(name + ".mp");
      if (p.unbounded) {
        EXPECT_NE(report.find(p.unbounded), std::string::npos) << report;
        EXPECT_NE(report.find("  RAM left: unknown (the stack depth is unbounded)\n"), std::string::npos);
        continue;
      }
      auto bound = reported_depth(report, "reset");
      ASSERT_TRUE(bound) << report;
      auto start = map_symbol(map, "__crt_start"), halt = map_symbol(map, "__crt_halt"), bss = map_symbol(map, "__bss_end");
      ASSERT_TRUE(start && halt && bss);
      auto lowest = lowest_write(dir.path(), name, *bss, *start, *halt);
      ASSERT_TRUE(lowest);
      int seen = static_cast<int>(RAM_END - *lowest);
      std::printf("  %-12s bound %4d  deepest seen %4d\n", name.c_str(), *bound, seen);
      EXPECT_LE(seen, *bound);
      if (p.margin >= 0) {
        EXPECT_LE(*bound - seen, p.margin);
      }
    }
  }
}

// With -g the debug records name the static functions, in the pieces and in
// the chains; without, they are module:address.
TEST(Report, StaticFunctionsTakeTheirNamesFromDebugRecords) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-g" : "without -g");
    ScratchDir dir;
    RunResult r = compile(dir, "sort", examples_dir() + "/sort.c", debug ? std::vector<std::string>{"-g"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = dir.read("sort.txt");
    for (const char* name : {"  insertion_sort\n", "  quick_sort\n", "  compare_long_desc\n"})
      EXPECT_EQ(report.find(name) != std::string::npos, debug) << name << report;
    // A text piece of sort.o without a name of its own (data keeps module:address).
    EXPECT_EQ(report.find("text      sort              sort:") != std::string::npos, !debug);
  }
}

// The firmware examples run with their timer interrupts firing in the
// simulator: the deepest stack seen stays within the worst case of all
// entries (main line plus the handler on top).
TEST(Report, FirmwareBoundsHoldWithInterruptsFiring) {
  if (!have_compilers() || !have_program("mspdebug") || !file_exists("/usr/msp430/lib/ldscripts/msp430g2553/memory.x"))
    GTEST_SKIP() << "needs clang, llvm-mc, mspdebug and the msp430mcu device files";
  for (bool compress : {false, true}) {
    std::string name = compress ? "ticker_c" : "ticker";
    SCOPED_TRACE(name);
    ScratchDir dir;
    std::vector<std::string> args = {norvel_cc(), "-mmcu=msp430g2553", "-o", name, "--report", name + ".txt"};
    if (compress) args.push_back("--compress");
    args.push_back(source_dir() + "/examples/firmware/ticker/ticker.c");
    RunResult r = run_program("bash", args, dir.path(), {}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = dir.read(name + ".txt"), map = dir.read(name + ".mp");
    auto total = reported_depth(report, "worst case, all entries");
    auto start = map_symbol(map, "__crt_start"), halt = map_symbol(map, "__crt_halt"), bss = map_symbol(map, "__bss_end");
    ASSERT_TRUE(total && start && halt && bss) << report;
    EXPECT_NE(report.find("  RAM left: 0400 (RAM end) - "), std::string::npos) << report;
    auto lowest = lowest_write(dir.path(), name, *bss, *start, *halt,
                               {"simio add timer tmr", "simio config tmr base 0x160", "simio config tmr irq0 9"}, 0x0400);
    ASSERT_TRUE(lowest);
    int seen = static_cast<int>(0x0400 - *lowest);
    std::printf("  %-12s worst case %d  deepest seen %d\n", name.c_str(), *total, seen);
    EXPECT_LE(seen, *total);
  }
}

// An interrupt handler run as the hardware starts it (PC and SR pushed) stays
// within its entry's bound.
TEST(Report, InterruptBoundsHoldInTheSimulator) {
  if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  for (bool compress : {false, true}) {
    std::string name = compress ? "sort_O" : "sort";
    SCOPED_TRACE(name);
    ScratchDir dir;
    RunResult r = compile(dir, name, examples_dir() + "/sort.c", compress ? std::vector<std::string>{"--compress"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = dir.read(name + ".txt"), map = dir.read(name + ".mp");
    auto bound = reported_depth(report, "vector 5");
    auto handler = map_symbol(map, "timer_tick"), halt = map_symbol(map, "__crt_halt"), bss = map_symbol(map, "__bss_end");
    ASSERT_TRUE(bound && handler && halt && bss) << report;
    char frame[64], sp[32];
    // The return PC (at the top) and SR below it; reti returns to the halt loop.
    std::snprintf(frame, sizeof frame, "mw 0x%x 0x00 0x00 0x%02x 0x%02x", RAM_END - 4, *halt & 0xFF, *halt >> 8);
    std::snprintf(sp, sizeof sp, "set SP 0x%x", RAM_END - 4);
    auto lowest = lowest_write(dir.path(), name, *bss, *handler, *halt, {frame, sp});
    ASSERT_TRUE(lowest);
    int seen = static_cast<int>(RAM_END - *lowest);
    std::printf("  %-12s timer_tick bound %d  deepest seen %d\n", name.c_str(), *bound, seen);
    EXPECT_LE(seen, *bound);
    EXPECT_GE(seen, 4);
  }
}

// The page on its own: every table is in the HTML itself (it reads without
// scripts), and the embedded data cannot end its script element early.
TEST(Report, PageHoldsItsTablesWithoutScripts) {
  ScratchDir dir;
  RunResult r = run_norvel(with(LINK_C, {"-O", "-o", "crc", "--report=crc.HTM", examples_dir() + "/imported/crc.o"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string html = dir.read("crc.HTM");
  ASSERT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  for (const char* id : {"regions", "stack", "stack-table", "ram-left", "flash", "top-functions", "ram", "ram-objects",
                         "vectors", "compressor", "functions", "report-data"})
    EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  size_t data = html.find("<script id=\"report-data\"");
  size_t end = html.find("</script>", data);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(html.substr(data + 1, end - data - 1).find('<'), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
}

// The page in a real browser: after its scripts ran, the DOM holds the
// regions, the largest functions, the stack table and the drawn treemap.  The
// screenshots go to <build>/artifacts/report/ for CI to keep.
TEST(Report, PageRendersInABrowser) {
  if (!have_browser()) GTEST_SKIP() << "no chromium";
  struct Page {
    std::string name;
    std::vector<std::string> build;  // how to make name.html; empty: skipped
    std::vector<std::string> expect;
  };
  std::vector<Page> pages = {
      {"crc_O", with(LINK_C, {"-O", "-o", "crc_O", "--report=crc_O.html", examples_dir() + "/imported/crc.o"}),
       {"<tr data-region=\"FLASH\"><td>FLASH</td><td class=\"mono\">1100</td><td class=\"mono\">FFDF</td>",
        "<tr data-entry=\"reset\"><td>reset</td><td>__crt_start</td><td class=\"n\">54</td>",
        "<td>main</td><td>crc</td><td>text</td><td class=\"mono\">11B2</td><td class=\"n\">1322</td>",
        "<section id=\"compressor\">", "class=\"cell\" data-name=\"crc\"", "class=\"sub\" data-name=\"main\"",
        "data-rendered=\"yes\""}},
  };
  if (have_compilers())
    pages.push_back({"sort", {}, {"<tr data-entry=\"vector 5 (FFEA)\"><td>vector 5 (FFEA)</td><td>timer_tick</td>",
                                  "data-rendered=\"yes\""}});
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    RunResult r = p.build.empty()
                      ? run_program("bash", {norvel_cc(), "-o", p.name, "--report", p.name + ".html", examples_dir() + "/" + p.name + ".c"},
                                    dir.path(), {}, 120)
                      : run_norvel(p.build, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = "file://" + dir.file(p.name + ".html");
    RunResult dom = browser({"--virtual-time-budget=5000", "--dump-dom", page}, dir.path());
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const std::string& e : p.expect) EXPECT_NE(dom.out.find(e), std::string::npos) << e;
    // Nothing outside the page is fetched: no URL but the SVG namespace.
    std::string html = dir.read(p.name + ".html");
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("href="), std::string::npos);
    std::string shot = artifact_dir() + "/" + p.name + ".png";
    std::filesystem::remove(shot);
    RunResult s = browser({"--window-size=1150,1500", "--screenshot=" + shot, page}, dir.path());
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(file_exists(shot));
  }
}
