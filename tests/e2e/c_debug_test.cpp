// A C program you can debug: the examples built with -g -fihx_elf through
// clang, norvel-import and norvel, with and without the Code Compressor.
//
//   * every instruction of every function has, in the linked ELF file, the
//     file and line that clang gave it in its object (llvm-objdump -dl of
//     both, instruction by instruction); after -O, every instruction that
//     stayed keeps its line, a call that replaced an occurrence has the
//     occurrence's first line, and addresses inside a created procedure
//     name that procedure;
//   * the LLVM tools accept the file (llvm-readelf, llvm-dwarfdump --verify);
//   * its loadable bytes are the Intel HEX image (llvm-objcopy -O ihex);
//   * mspdebug's simulator loads the ELF file and runs it to the same end as
//     the HEX file;
//   * gdb finds functions and lines in it;
//   * the .dbg file and the COFF line table are real.
#include <gtest/gtest.h>

#include <regex>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

const char* const EXAMPLES[] = {"crc", "sort", "parser", "arith"};

bool have_llvm_tools() {
  return have_program("llvm-objdump") && have_program("llvm-dwarfdump") && have_program("llvm-readelf") &&
         have_program("llvm-objcopy") && have_program("llvm-symbolizer");
}

struct Insn {
  std::string section;
  uint32_t address = 0;
  uint32_t length = 0;  // up to the next instruction (or the function's end)
  std::string line;     // "file.c:12": the base name of the file and the line
  std::string mnemonic;
  std::string operands;
};

// llvm-objdump -dl --no-show-raw-insn, as function name -> instructions.  The
// line annotations (";  /path/file.c:12") are printed where the line changes.
std::map<std::string, std::vector<Insn>> disassemble(const std::string& dir, const std::string& file) {
  RunResult r = run_program("llvm-objdump", {"-dl", "--no-show-raw-insn", file}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<Insn>> out;
  std::istringstream in(r.out);
  std::string text, function, line;
  bool code = false;  // a code section: .text* in objects, text in the linked file
  std::string section;
  static const std::regex label(R"(^[0-9a-f]+ <([^>]+)>:$)");
  static const std::regex source(R"(^; (.*/)?([^/]+):([0-9]+)$)");
  static const std::regex insn(R"(^ *([0-9a-f]+):\s+(\S+)\s*(.*)$)");
  std::smatch m;
  while (std::getline(in, text)) {
    if (std::regex_match(text, m, label)) {
      // The line goes on: llvm-objdump leaves out an annotation that would
      // repeat the line before it, also across functions.
      function = code ? std::string(m[1]) : "";
    } else if (text.rfind("Disassembly of section", 0) == 0) {
      function.clear();
      code = text.find(" text:") != std::string::npos || text.find(" .text") != std::string::npos;
      section = text.substr(23, text.size() - 24);
    } else if (std::regex_match(text, m, source)) {
      line = std::string(m[2]) + ":" + std::string(m[3]);
    } else if (!function.empty() && std::regex_match(text, m, insn)) {
      auto& list = out[function];
      uint32_t a = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
      if (!list.empty()) list.back().length = a - list.back().address;
      list.push_back({section, a, 0, line, m[2], m[3]});
    }
  }
  return out;
}

// The lines clang gave an object's code: its line table read with
// llvm-dwarfdump, each sequence placed in its section by the relocation of
// its start address (llvm-readelf -r, in the order of the sequences).  A row
// of line 0 says nothing; the code keeps the line before it, as llvm-objdump
// shows it too.  Answers "file.c:12" for (section, offset).
struct ObjectLines {
  struct Row {
    uint32_t address;
    std::string line;  // empty: the end of a sequence
  };
  std::map<std::string, std::vector<Row>> rows;  // per section, by address
  std::string at(const std::string& section, uint32_t offset) const {
    auto it = rows.find(section);
    if (it == rows.end()) return "";
    std::string found;
    for (const Row& r : it->second)
      if (r.address <= offset) found = r.line;
    return found;
  }
};

ObjectLines object_lines(const std::string& dir, const std::string& file) {
  ObjectLines out;
  std::vector<std::string> sections;
  RunResult rel = run_program("llvm-readelf", {"-r", file}, dir);
  std::istringstream rin(rel.out);
  std::string text;
  bool in_line = false;
  static const std::regex reloc(R"(R_MSP430_16\w*\s+[0-9a-f]+\s+(\S+) \+ 0$)");
  std::smatch m;
  while (std::getline(rin, text)) {
    if (text.rfind("Relocation section", 0) == 0) in_line = text.find("'.rela.debug_line'") != std::string::npos;
    else if (in_line && std::regex_search(text, m, reloc)) sections.push_back(m[1]);
  }
  RunResult d = run_program("llvm-dwarfdump", {"--debug-line", file}, dir);
  std::istringstream din(d.out);
  std::map<int, std::string> names;
  int current = -1;
  size_t sequence = 0;
  std::string last;
  static const std::regex file_entry(R"(^file_names\[\s*(\d+)\]:$)");
  static const std::regex name(R"re(^\s+name: "(.*/)?([^/"]+)"$)re");
  static const std::regex row(R"(^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+(\d+)\s.*$)");
  while (std::getline(din, text)) {
    if (std::regex_match(text, m, file_entry)) {
      current = std::stoi(m[1]);
    } else if (current >= 0 && std::regex_match(text, m, name)) {
      names[current] = m[2];
      current = -1;
    } else if (std::regex_match(text, m, row)) {
      EXPECT_LT(sequence, sections.size());
      if (sequence >= sections.size()) break;
      uint32_t address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
      int line = std::stoi(m[2]);
      auto& list = out.rows[sections[sequence]];
      bool end = text.find("end_sequence") != std::string::npos;
      if (end) {
        list.push_back({address, ""});
        ++sequence;
        last.clear();
        continue;
      }
      if (line != 0) last = names[std::stoi(m[3])] + ":" + std::to_string(line);
      if (!list.empty() && list.back().address == address) list.back().line = last;
      else list.push_back({address, last});
    }
  }
  EXPECT_EQ(sequence, sections.size());
  return out;
}

// Symbol name -> (value, size) from llvm-readelf -s.
std::map<std::string, std::pair<uint32_t, uint32_t>> symbols(const std::string& dir, const std::string& file) {
  RunResult r = run_program("llvm-readelf", {"-s", file}, dir);
  std::map<std::string, std::pair<uint32_t, uint32_t>> out;
  std::istringstream in(r.out);
  std::string text;
  static const std::regex row(R"(^\s*\d+: ([0-9a-f]+)\s+(\d+) \w+\s+\w+\s+\w+\s+\S+ (\S+)$)");
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_match(text, m, row))
      out[m[3]] = {static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), static_cast<uint32_t>(std::stoul(m[2]))};
  return out;
}

RunResult build(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {norvel_cc(), "-g", "-fihx_elf", "-k", "keep", "-o", name};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(examples_dir() + "/" + name + ".c");
  return run_program("bash", args, dir.path(), {}, 120);
}

class CDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";
    if (!have_llvm_tools()) GTEST_SKIP() << "no LLVM binary tools";
  }
};

TEST_F(CDebug, EveryInstructionHasTheLineClangGaveIt) {
  for (const char* name : EXAMPLES) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    RunResult r = build(dir, name, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto object = disassemble(dir.path(), std::string("keep/") + name + ".elf");
    auto linked = disassemble(dir.path(), std::string(name) + ".elf");
    ObjectLines want = object_lines(dir.path(), std::string("keep/") + name + ".elf");
    ASSERT_FALSE(object.empty());
    size_t instructions = 0;
    for (const auto& [function, insns] : object) {
      SCOPED_TRACE(function);
      ASSERT_TRUE(linked.count(function));
      const auto& got = linked[function];
      ASSERT_EQ(got.size(), insns.size());
      for (size_t k = 0; k < insns.size(); ++k) {
        EXPECT_EQ(got[k].address - got[0].address, insns[k].address) << k;
        EXPECT_EQ(got[k].line, want.at(insns[k].section, insns[k].address))
            << "instruction " << k << " at " << std::hex << got[k].address;
        EXPECT_FALSE(got[k].line.empty());
      }
      instructions += insns.size();
    }
    EXPECT_GT(instructions, 100u);
  }
}

TEST_F(CDebug, AfterCompressionLinesFollowTheCodeAndCreatedProceduresAreNamed) {
  for (const char* name : EXAMPLES) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    RunResult r = build(dir, name, {"--compress"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.err.find("before Code Compression"), std::string::npos) << r.err;
    auto object = disassemble(dir.path(), std::string("keep/") + name + ".elf");
    auto linked = disassemble(dir.path(), std::string(name) + ".elf");
    ObjectLines want = object_lines(dir.path(), std::string("keep/") + name + ".elf");
    auto line_of = [&](const Insn& i) { return want.at(i.section, i.address); };
    auto syms = symbols(dir.path(), std::string(name) + ".elf");
    std::map<uint32_t, std::pair<std::string, uint32_t>> procs;  // address -> name, size
    for (const auto& [sym, vs] : syms)
      if (sym.rfind("__created_proc_", 0) == 0) procs[vs.first] = {sym, vs.second};
    ASSERT_FALSE(procs.empty());

    size_t calls = 0;
    for (const auto& [function, insns] : object) {
      SCOPED_TRACE(function);
      ASSERT_TRUE(linked.count(function));
      const auto& got = linked[function];
      size_t k = 0;  // the object's instruction that the linked one stands for
      for (const Insn& g : got) {
        ASSERT_LT(k, insns.size()) << std::hex << g.address;
        std::smatch m;
        static const std::regex call(R"(#(\d+))");
        uint32_t target = 0;
        if (g.mnemonic == "call" && std::regex_search(g.operands, m, call)) target = static_cast<uint32_t>(std::stoul(m[1]));
        if (procs.count(target)) {
          // The call that replaced an occurrence: the occurrence's first line,
          // then the object's instructions that moved into the procedure.
          EXPECT_EQ(g.line, line_of(insns[k])) << std::hex << g.address;
          uint32_t body = procs[target].second - 2, skipped = 0;
          for (; skipped < body && k < insns.size(); ++k) skipped += insns[k].length;
          EXPECT_EQ(skipped, body);
          ++calls;
          continue;
        }
        EXPECT_EQ(g.mnemonic, insns[k].mnemonic) << std::hex << g.address;
        EXPECT_EQ(g.line, line_of(insns[k])) << std::hex << g.address;
        ++k;
      }
      EXPECT_EQ(k, insns.size());
    }
    EXPECT_GT(calls, 0u);
    // Inside a created procedure the symbolizer names the procedure.
    std::vector<std::string> args = {"--obj=" + std::string(name) + ".elf"};
    std::string named;
    for (const auto& [address, proc] : procs) {
      args.push_back(std::to_string(address + 2));
      named += proc.first + "\n??:0:0\n\n";
    }
    EXPECT_EQ(run_program("llvm-symbolizer", args, dir.path()).out, named);
  }
}

TEST_F(CDebug, TheToolsAcceptTheFileAndItsBytesAreTheHexImage) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-O" : "plain");
    ScratchDir dir;
    RunResult r = build(dir, "sort", compress ? std::vector<std::string>{"--compress"} : std::vector<std::string>{});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult v = run_program("llvm-dwarfdump", {"--verify", "sort.elf"}, dir.path());
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("No errors."), std::string::npos) << v.out;
    RunResult h = run_program("llvm-readelf", {"-h", "-l", "-S", "-s", "sort.elf"}, dir.path());
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("EXEC (Executable file)"), std::string::npos);
    EXPECT_NE(h.out.find("Texas Instruments msp430 microcontroller"), std::string::npos);
    auto crt = map_symbol(dir.read("sort.mp"), "__crt_start");
    ASSERT_TRUE(crt);
    char entry[64];
    std::snprintf(entry, sizeof entry, "Entry point address:               0x%X", *crt);
    EXPECT_NE(h.out.find(entry), std::string::npos) << h.out;
    for (const char* section : {" text ", " lit ", " vector ", " bss ", " .debug_line ", " .debug_info "})
      EXPECT_NE(h.out.find(section), std::string::npos) << section;
    EXPECT_NE(h.out.find("FUNC    GLOBAL DEFAULT"), std::string::npos);
    RunResult d = run_program("llvm-objdump", {"-d", "sort.elf"}, dir.path());
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.out.find("<main>:"), std::string::npos);

    RunResult c = run_program("llvm-objcopy", {"-O", "ihex", "sort.elf", "sort.elf.hex"}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    auto from_elf = parse_ihex(dir.read("sort.elf.hex")), from_hex = parse_ihex(dir.read("sort.hex"));
    EXPECT_FALSE(from_hex.empty());
    EXPECT_TRUE(from_elf == from_hex);
  }
}

TEST_F(CDebug, TheSimulatorRunsTheElfFileLikeTheHexFile) {
  if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-O" : "plain");
    ScratchDir dir;
    ASSERT_EQ(build(dir, "crc", compress ? std::vector<std::string>{"--compress"} : std::vector<std::string>{}).status, 0);
    SimRun hex = simulate(dir.path(), "crc", {"checks:10"});
    RunResult r = run_program("bash", {source_dir() + "/tools/norvel-run", "--elf", "crc", "checks:10"}, dir.path(), {},
                              240);
    ASSERT_TRUE(hex.halted) << hex.log;
    EXPECT_EQ(hex.exit_status, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::ostringstream want;
    want << "exit " << hex.exit_status << "\nchecks";
    for (uint8_t b : hex.memory.at("checks")) {
      char two[4];
      std::snprintf(two, sizeof two, " %02x", b);
      want << two;
    }
    EXPECT_EQ(r.out, want.str() + "\n");
  }
}

// gdb reads the symbols and lines of the file (the host's gdb cannot run
// MSP430 code, but it reads any ELF file's DWARF): where a function and a
// source line start, with and without the compressor.
TEST_F(CDebug, GdbFindsFunctionsAndLines) {
  if (!have_program("gdb")) GTEST_SKIP() << "no gdb";
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-O" : "plain");
    ScratchDir dir;
    RunResult b = build(dir, "crc", compress ? std::vector<std::string>{"--compress"} : std::vector<std::string>{});
    ASSERT_EQ(b.status, 0) << b.err;
    auto main_at = map_symbol(dir.read("crc.mp"), "main");
    ASSERT_TRUE(main_at);
    RunResult g = run_program("gdb", {"--batch", "-nx", "-ex", "info line main", "-ex", "info line crc.c:125", "crc.elf"},
                              dir.path());
    ASSERT_EQ(g.status, 0) << g.out << g.err;
    char want[96];
    std::snprintf(want, sizeof want, "examples/c/crc.c\" starts at address 0x%x <main>", *main_at);
    EXPECT_NE(g.out.find(want), std::string::npos) << g.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.out, m, std::regex(R"(Line 125 of "[^"]*crc.c" starts at address (0x[0-9a-f]+))")))
        << g.out;
    RunResult s = run_program("llvm-symbolizer", {"--obj=crc.elf", m[1]}, dir.path());
    EXPECT_NE(s.out.find("crc.c:125:"), std::string::npos) << s.out;
  }
}

TEST_F(CDebug, TheDebugFileAndTheCoffLineTableAreReal) {
  ScratchDir dir;
  std::vector<std::string> args = {norvel_cc(), "-g", "-fcoff", "-o", "parser", examples_dir() + "/parser.c"};
  RunResult r = run_program("bash", args, dir.path(), {}, 120);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string dbg = dir.read("parser.dbg");
  EXPECT_NE(dbg.find("FILE parser.c\n"), std::string::npos) << dbg.substr(0, 400);
  EXPECT_NE(dbg.find("\nFUNC main "), std::string::npos);
  EXPECT_GT(std::count(dbg.begin(), dbg.end(), '\n'), 100);
  std::string cof = dir.read("parser.cof");
  ASSERT_GT(cof.size(), 88u);
  auto u = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(cof.at(at + k));
    return v;
  };
  uint32_t symbols = u(12, 4), line_offset = u(48 + 28, 4), lines = u(48 + 34, 2);
  EXPECT_GT(lines, 100u);  // the .text section header's line count
  // Lines count from each function's first one: a 0 marks a function (its
  // symbol's index), and no line runs below its function's base and wraps.
  size_t functions = 0;
  for (uint32_t k = 0; k < lines; ++k) {
    uint32_t value = u(line_offset + 6 * k, 4), line = u(line_offset + 6 * k + 4, 2);
    if (line == 0) {
      EXPECT_LT(value, symbols) << k;
      ++functions;
    } else {
      EXPECT_LT(line, 1000u) << k;
    }
  }
  EXPECT_GT(functions, 5u);
}

}  // namespace
