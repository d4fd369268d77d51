// Dead code removal: norvel-import --gc-sections makes every section of a
// program an archive module, so the linker's library pass links only what
// the roots (crt430 with main, the interrupt vectors, kept symbols) reach.
// The sections it drops must be the ones ld.lld --gc-sections drops from the
// same ELF objects, and the programs must still pass their checks, also
// compressed.  Weak symbols: a strong definition wins over a weak one, and a
// weak reference that nothing defines is 0.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

using Sections = std::set<std::string>;  // "file.elf:(section)"

bool have_tools() { return have_compilers() && have_program("ld.lld") && have_program("mspdebug"); }

// Compiles the C sources into dir/<name>.elf; answers the ELF names.
std::vector<std::string> compile(const ScratchDir& dir, const std::vector<std::string>& sources,
                                 const std::vector<std::string>& flags = {}) {
  std::vector<std::string> elfs;
  for (const std::string& src : sources) {
    std::string base = src.substr(src.find_last_of('/') + 1);
    base = base.substr(0, base.find('.'));
    std::vector<std::string> args = {"-target", "msp430", "-Os", "-ffreestanding", "-fno-common",
                                     "-ffunction-sections", "-fdata-sections", "-I" + source_dir() + "/runtime/include"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-c", src, "-o", base + ".elf"});
    RunResult r = run_program("clang", args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    elfs.push_back(base + ".elf");
  }
  return elfs;
}

// Imports with --gc-sections into prog.a and prog.o and links prog.hex.
RunResult import_and_link(const ScratchDir& dir, const std::vector<std::string>& elfs,
                          const std::vector<std::string>& keep, bool compress = false) {
  std::vector<std::string> args = {"-q", "--gc-sections", "-a", "prog.a"};
  for (const std::string& k : keep) args.push_back("--keep=" + k);
  args.insert(args.end(), elfs.begin(), elfs.end());
  RunResult imp = import(args, dir.path());
  if (imp.status != 0) return imp;
  std::vector<std::string> link = {"-L", runtime_dir(), "-bdata:0x0200", "-blit:0x1100.0xFFDF",
                                   "-d__stack_top=0x0A00", "-o", "prog", "prog.o", "prog.a"};
  if (compress) link.insert(link.begin(), "-O");
  return run_norvel(link, dir.path());
}

// The sections of every module of an archive: module -> "; section" names.
std::map<std::string, std::vector<std::string>> archive_sections(const std::string& lib) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(lib);
  std::string line, module;
  while (std::getline(in, line)) {
    if (line.rfind("M ", 0) == 0) module = line.substr(2), out[module];
    if (line.rfind("; section ", 0) == 0) out[module].push_back(line.substr(10));
  }
  return out;
}

// The library modules of the map's file list, over all its lines.
std::set<std::string> linked_library_modules(const std::string& map) {
  std::set<std::string> out;
  size_t at = map.find("<library>\t[ ");
  if (at == std::string::npos) return out;
  size_t end = map.find("\n\n", at);
  std::string list = map.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10);
  for (char& c : list)
    if (c == '[' || c == ']' || c == ',' || c == '\n') c = ' ';
  std::istringstream in(list);
  std::string name;
  while (in >> name) out.insert(name);
  return out;
}

// What norvel dropped and what it kept, as ELF sections of the program's
// objects (the archive's modules came from "<file>.elf").
void norvel_sections(const ScratchDir& dir, Sections& dropped, Sections& all) {
  std::set<std::string> linked = linked_library_modules(dir.read("prog.mp"));
  for (const auto& [module, sections] : archive_sections(dir.read("prog.a"))) {
    std::string file = module.substr(0, module.find('.')) + ".elf";
    for (const std::string& s : sections) {
      all.insert(file + ":(" + s + ")");
      if (!linked.count(module)) dropped.insert(file + ":(" + s + ")");
    }
  }
}

// What ld.lld --gc-sections drops, with the same roots: the reset and
// interrupt vectors, __crt_start, and -u for every kept symbol.
Sections lld_dropped(const ScratchDir& dir, const std::vector<std::string>& elfs, const std::vector<std::string>& keep) {
  std::ostringstream script;
  script << "ENTRY(__crt_start)\nSECTIONS {\n"
         << "  .text 0x1100 : { *(text) *(.text .text.*) }\n"
         << "  .rodata : { *(lit) *(.rodata .rodata.*) *(func_lit) *(idata) }\n"
         << "  .data 0x0200 : { *(data) *(.data .data.*) }\n"
         << "  .bss : { *(bss) *(.bss .bss.*) }\n";
  for (int n = 0; n < 15; n++) {
    char line[96];
    std::snprintf(line, sizeof line, "  .vec%d 0x%X : { KEEP(*(__interrupt_vector_%d)) }\n", n, 0xFFE0 + 2 * n, n);
    script << line;
  }
  script << "  .reset 0xFFFE : { KEEP(*(__reset_vector)) }\n"
         << "  __stack_top = 0x0A00; __idata_end = 0; __bss_end = 0;\n}\n";
  dir.write("gc.ld", script.str());
  std::vector<std::string> args = {"-m", "msp430elf", "-T", "gc.ld", "--gc-sections", "--print-gc-sections",
                                   "-o", "prog.lld.elf", runtime_dir() + "/elf/crt430.elf"};
  for (const std::string& k : keep) args.insert(args.end(), {"-u", k});
  args.insert(args.end(), elfs.begin(), elfs.end());
  for (const char* m : {"mpyi", "mpyl", "divu", "divi", "divul", "divli", "shift32", "shift64", "mpyll", "div64",
                        "memcpy", "memset", "memmove", "strlen", "strcmp"})
    args.push_back(runtime_dir() + "/elf/" + m + ".elf");
  RunResult r = run_program("ld.lld", args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  Sections out;
  std::istringstream in(r.out + r.err);
  std::string line;
  const std::string prefix = "removing unused section ";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.insert(line.substr(prefix.size()));
  return out;
}

// Both linkers drop the same sections of the program's own objects.
void expect_same_as_lld(const ScratchDir& dir, const std::vector<std::string>& elfs,
                        const std::vector<std::string>& keep) {
  Sections ours, all;
  norvel_sections(dir, ours, all);
  Sections theirs;
  for (const std::string& s : lld_dropped(dir, elfs, keep))
    if (all.count(s)) theirs.insert(s);  // sections norvel never made (empty .text)
  EXPECT_EQ(ours, theirs);
}

const char* const DEAD[] = {".text.unused_global", ".text.dead_caller", ".text.helper_of_dead",
                            ".text.dead_hook",     ".text.pointed_by_dead", ".rodata.unused_table",
                            ".data.unused_data",   ".bss.unused_buffer"};
const char* const LIVE[] = {".text.main", ".text.via_pointer", ".text.port_handler", ".text.board_init",
                            ".data.used_data"};

}  // namespace

TEST(GcSections, ExamplesDropWhatLldDropsAndStillPass) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / mspdebug";
  for (const char* name : {"crc", "sort", "parser", "arith"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    std::vector<std::string> elfs = compile(dir, {examples_dir() + "/" + name + ".c"});
    RunResult r = import_and_link(dir, elfs, {});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_as_lld(dir, elfs, {});
    SimRun run = simulate(dir.path(), "prog", {"checks:4"});
    ASSERT_TRUE(run.halted) << run.log;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(word_at(run.memory.at("checks"), 2), 0);
  }
}

TEST(GcSections, DeadCodeGoesLiveCodeStaysAlsoCompressed) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / mspdebug";
  const std::vector<std::string> sources = {fixture("c_fixtures/deadcode.c"), fixture("c_fixtures/deadcode_strong.c")};
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-O" : "plain");
    ScratchDir dir;
    std::vector<std::string> elfs = compile(dir, sources, {"-DCLOCK_WANT=42"});
    RunResult r = import_and_link(dir, elfs, {"keep_me"}, compress);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_as_lld(dir, elfs, {"keep_me"});
    Sections dropped, all;
    norvel_sections(dir, dropped, all);
    for (const char* s : DEAD) EXPECT_TRUE(dropped.count(std::string("deadcode.elf:(") + s + ")")) << s;
    for (const char* s : LIVE) EXPECT_FALSE(dropped.count(std::string("deadcode.elf:(") + s + ")")) << s;
    // The weak clock_init lost to the strong one; keep_me is a root.
    EXPECT_TRUE(dropped.count("deadcode.elf:(.text.clock_init)"));
    EXPECT_FALSE(dropped.count("deadcode_strong.elf:(.text.clock_init)"));
    std::string map = dir.read("prog.mp");
    EXPECT_TRUE(map_symbol(map, "keep_me"));
    EXPECT_FALSE(map_symbol(map, "unused_global"));
    SimRun run = simulate(dir.path(), "prog", {});
    ASSERT_TRUE(run.halted) << run.log;
    EXPECT_EQ(run.exit_status, 0) << "bits of failed checks";
  }
}

TEST(GcSections, WithoutKeepTheKeptFunctionGoesToo) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / mspdebug";
  ScratchDir dir;
  // Alone, deadcode.c keeps its weak clock_init (it returns 0).
  std::vector<std::string> elfs = compile(dir, {fixture("c_fixtures/deadcode.c")}, {"-DCLOCK_WANT=0"});
  ASSERT_EQ(import_and_link(dir, elfs, {}).status, 0);
  expect_same_as_lld(dir, elfs, {});
  EXPECT_FALSE(map_symbol(dir.read("prog.mp"), "keep_me"));
  EXPECT_TRUE(map_symbol(dir.read("prog.mp"), "clock_init"));
  SimRun run = simulate(dir.path(), "prog", {});
  ASSERT_TRUE(run.halted) << run.log;
  EXPECT_EQ(run.exit_status, 0);
}

// norvel-cc --gc-sections does the same in one command; --print-gc-sections
// lists, in ld's words, exactly the sections the link dropped.
TEST(GcSections, NorvelCcDropsAndListsWhatItDropped) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / mspdebug";
  ScratchDir dir;
  RunResult r = run_program(norvel_cc(),
                            {"--print-gc-sections", "--keep=keep_me", "-Wc,-DCLOCK_WANT=42", "-o", "prog",
                             fixture("c_fixtures/deadcode.c"), fixture("c_fixtures/deadcode_strong.c")},
                            dir.path(), {}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> listed;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("removing unused section ", 0) == 0) listed.insert(line.substr(24));
  Sections dropped;
  std::set<std::string> linked = linked_library_modules(dir.read("prog.mp"));
  for (const auto& [module, sections] : archive_sections(dir.read("prog.obj/gc.sections.a")))
    if (!linked.count(module))
      for (const std::string& s : sections) dropped.insert(module.substr(0, module.find('.')) + ":(" + s + ")");
  EXPECT_EQ(listed, dropped);
  EXPECT_TRUE(listed.count("deadcode:(.text.unused_global)")) << r.err;
  EXPECT_FALSE(listed.count("deadcode:(.text.keep_me)")) << r.err;
  SimRun run = simulate(dir.path(), "prog", {});
  ASSERT_TRUE(run.halted) << run.log;
  EXPECT_EQ(run.exit_status, 0);
}
