// Equivalence with an independent linker: the same ELF objects are linked
// by norvel (after norvel-import) and by ld.lld with a linker script that
// puts every section where norvel's layout puts its segment, and the two
// Intel HEX images must be identical byte for byte.
//
// The script is derived from the imported objects themselves: every area
// record is followed by a "; section <name>" comment naming the ELF section
// it came from, and norvel's layout is simple enough to replay here: areas
// in order of first appearance, data and lit at their -b addresses, every
// other relocatable area after the one before it, segments packed in link
// order; the vector table overlays at 0xFFE0.  The objects are imported
// with -i, which keeps "#f" immediates as they are, since ld.lld has no
// function-literal table.
#include <gtest/gtest.h>

#include <sstream>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

constexpr uint32_t RAM = 0x0200, FLASH = 0x1100, FLASH_END = 0xFFDF, STACK = 0x0A00;

struct Segment {
  std::string area, section;  // section: empty for literals the importer made
  uint32_t size = 0, flags = 0;
  std::string elf;            // the ELF file the module came from
};

// The segments of one norvel module, in record order.
std::vector<Segment> module_segments(const std::string& text, const std::string& elf) {
  std::vector<Segment> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string tag;
    w >> tag;
    if (tag == "A") {
      Segment s;
      std::string word;
      w >> s.area >> word >> std::hex >> s.size >> word >> s.flags;
      s.elf = elf;
      out.push_back(s);
    } else if (tag == ";" && !out.empty() && line.rfind("; section ", 0) == 0) {
      out.back().section = line.substr(10);
    }
  }
  return out;
}

// The modules of an archive by module name.
std::map<std::string, std::string> archive_modules(const std::string& lib) {
  std::map<std::string, std::string> out;
  std::istringstream in(lib);
  std::string line, current, name;
  while (std::getline(in, line)) {
    if (line == ".start") {
      current.clear();
      name.clear();
    } else if (line == ".end") {
      out[name] = current;
    } else {
      if (line.rfind("M ", 0) == 0) name = line.substr(2);
      current += line + "\n";
    }
  }
  return out;
}

// The modules norvel took from the library, from the map's file list.
std::vector<std::string> library_modules(const std::string& map) {
  std::vector<std::string> out;
  size_t at = map.find("<library>\t[ ");
  if (at == std::string::npos) return out;
  std::string list = map.substr(at + 12, map.find(" ]", at) - at - 12);
  std::istringstream in(list);
  std::string name;
  while (std::getline(in, name, ',')) {
    name.erase(0, name.find_first_not_of(' '));
    out.push_back(name);
  }
  return out;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// Replays norvel's layout and writes the equivalent ld.lld script.
std::string linker_script(const std::vector<Segment>& segs) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Segment*>> by_area;
  for (const Segment& s : segs) {
    if (!by_area.count(s.area)) order.push_back(s.area);
    by_area[s.area].push_back(&s);
  }
  std::map<std::string, uint32_t> seg_addr;  // per segment index
  std::ostringstream script, symbols;
  script << "SECTIONS {\n";
  uint32_t pool = 0;
  std::map<const Segment*, uint32_t> addr;
  for (const std::string& area : order) {
    const auto& list = by_area[area];
    if (list.front()->flags & 0x08) {  // the vector table overlays at 0xFFE0
      for (const Segment* s : list) addr[s] = 0xFFE0;
      continue;
    }
    if (area == "data") pool = RAM;
    if (area == "lit") pool = FLASH;
    pool = (pool + 1) & ~1u;
    for (const Segment* s : list) {
      addr[s] = pool;
      pool += s->size;
    }
    symbols << "  __" << area << "_end = " << hex(pool) << ";\n";
  }
  int n = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    const Segment& s = segs[i];
    if (s.section.empty()) continue;
    // An initialised-data section is an idata segment (its load address)
    // followed by a data segment (its run address) of the same section.
    auto pair_of = [&](size_t k) {
      return k + 1 < segs.size() && segs[k].area == "idata" && segs[k + 1].area == "data" &&
             segs[k].section == segs[k + 1].section && segs[k].elf == segs[k + 1].elf;
    };
    if (i > 0 && pair_of(i - 1)) continue;
    uint32_t vma = addr[&s], lma = vma;
    if (pair_of(i)) vma = addr[&segs[i + 1]];
    if (s.area == "vector") {
      if (s.section == "__reset_vector") vma = 0xFFFE;
      else if (s.section.rfind("__interrupt_vector_", 0) == 0)
        vma = 0xFFE0 + 2 * std::stoul(s.section.substr(19));
      lma = vma;
    }
    // SUBALIGN(2): the layout keeps 2-byte alignment only (MSP430 code needs
    // no more), while the assembler marks code sections 4-aligned.
    script << "  .s" << n++ << " " << hex(vma) << " : AT(" << hex(lma) << ") SUBALIGN(2) { " << s.elf << "(" << s.section
           << ") }\n";
  }
  script << symbols.str() << "  __stack_top = " << hex(STACK) << ";\n}\n";
  return script.str();
}

// Builds `sources` (C or assembly, in that link order) both ways and
// compares the images.
void expect_same_image(const std::vector<std::string>& sources) {
  ScratchDir dir;
  std::vector<std::string> elfs;
  for (const std::string& src : sources) {
    std::string base = src.substr(src.find_last_of('/') + 1);
    base = base.substr(0, base.find('.'));
    RunResult r = src.back() == 'c'
                      ? run_program("clang", {"-target", "msp430", "-Os", "-ffreestanding", "-fno-common",
                                              "-ffunction-sections", "-fdata-sections",
                                              "-I" + source_dir() + "/runtime/include", "-c", src, "-o",
                                              base + ".elf"},
                                    dir.path())
                      : run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", src, "-o", base + ".elf"},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    elfs.push_back(base + ".elf");
  }
  std::vector<std::string> args = {"-i", "-q"};
  args.insert(args.end(), elfs.begin(), elfs.end());
  RunResult imp = import(args, dir.path());
  ASSERT_EQ(imp.status, 0) << imp.err;

  std::vector<std::string> link = {"-L", runtime_dir(), "-bdata:" + hex(RAM), "-blit:" + hex(FLASH) + "." + hex(FLASH_END),
                                   "-d__stack_top=" + hex(STACK), "-o", "prog"};
  for (const std::string& e : elfs) link.push_back(e.substr(0, e.size() - 4) + ".o");
  RunResult nv = run_norvel(link, dir.path());
  ASSERT_EQ(nv.status, 0) << nv.err;

  // The same modules, in link order, for ld.lld.
  std::vector<Segment> segs = module_segments(read_file(runtime_dir() + "/crt430.o"), "crt430.elf");
  std::vector<std::string> lld_inputs = {"crt430.elf"};
  write_file(dir.file("crt430.elf"), read_file(runtime_dir() + "/elf/crt430.elf"));
  for (const std::string& e : elfs) {
    auto more = module_segments(dir.read(e.substr(0, e.size() - 4) + ".o"), e);
    segs.insert(segs.end(), more.begin(), more.end());
    lld_inputs.push_back(e);
  }
  auto lib = archive_modules(read_file(runtime_dir() + "/libc430.a"));
  for (const std::string& m : library_modules(dir.read("prog.mp"))) {
    ASSERT_TRUE(lib.count(m)) << m;
    auto more = module_segments(lib[m], m + ".elf");
    segs.insert(segs.end(), more.begin(), more.end());
    write_file(dir.file(m + ".elf"), read_file(runtime_dir() + "/elf/" + m + ".elf"));
    lld_inputs.push_back(m + ".elf");
  }
  dir.write("link.ld", linker_script(segs));
  // -O0: no merging of identical strings, which would move constants.
  std::vector<std::string> lld = {"-O0", "-m", "msp430elf", "-T", "link.ld", "-o", "prog.lld.elf"};
  lld.insert(lld.end(), lld_inputs.begin(), lld_inputs.end());
  RunResult l = run_program("ld.lld", lld, dir.path());
  ASSERT_EQ(l.status, 0) << l.err << dir.read("link.ld");
  ASSERT_EQ(run_program("llvm-objcopy", {"-O", "ihex", "prog.lld.elf", "prog.lld.hex"}, dir.path()).status, 0);

  std::string error;
  auto ours = parse_ihex(dir.read("prog.hex"), &error);
  ASSERT_TRUE(error.empty()) << error;
  auto theirs = parse_ihex(dir.read("prog.lld.hex"), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(ours.empty());
  int shown = 0;
  for (auto a = ours.begin(), b = theirs.begin(); (a != ours.end() || b != theirs.end()) && shown < 8;) {
    if (b == theirs.end() || (a != ours.end() && a->first < b->first)) {
      ADD_FAILURE() << "only norvel writes " << hex(a->first);
      ++a, ++shown;
    } else if (a == ours.end() || b->first < a->first) {
      ADD_FAILURE() << "only ld.lld writes " << hex(b->first);
      ++b, ++shown;
    } else {
      if (a->second != b->second) {
        ADD_FAILURE() << "byte at " << hex(a->first) << ": norvel " << int(a->second) << ", ld.lld " << int(b->second);
        ++shown;
      }
      ++a, ++b;
    }
  }
  EXPECT_EQ(shown, 0) << dir.read("link.ld");
}

bool have_tools() {
  return have_compilers() && have_program("ld.lld") && have_program("llvm-objcopy");
}

}  // namespace

// Two hand-written modules use every relocation kind: 16-bit absolute and
// PC-relative words, 10-bit jumps to symbols and across sections, bytes,
// 32-bit words, an interrupt vector.
TEST(LldEquivalence, EveryRelocationKind) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / llvm-objcopy";
  expect_same_image({fixture("c_fixtures/relmix_a.s"), fixture("c_fixtures/relmix_b.s")});
}

TEST(LldEquivalence, CExamplesWithTheRunTime) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / llvm-objcopy";
  for (const char* name : {"crc", "sort", "parser", "arith"}) {
    SCOPED_TRACE(name);
    expect_same_image({examples_dir() + "/" + name + ".c"});
  }
}
