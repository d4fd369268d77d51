// norvel-import: the records it writes for every relocation form, the
// function-literal rewriting, archives, and the errors for what the norvel
// format cannot express or what is not a sound ELF object.
#include <gtest/gtest.h>

#include <cstring>

#include "toolchain.h"

using namespace toolchain;

namespace {

#define NEED_ASSEMBLER()                                         \
  do {                                                           \
    if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";  \
  } while (0)

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string string_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void wr16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void wr32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  wr16(b, at, v);
  wr16(b, at + 2, v >> 16);
}

// The file offset of the section header of the section called `name`.
size_t section_header(const std::vector<uint8_t>& elf, const std::string& name) {
  uint32_t shoff = rd32(elf, 32);
  uint16_t shnum = elf[48] | (elf[49] << 8), shstrndx = elf[50] | (elf[51] << 8);
  uint32_t strtab = rd32(elf, shoff + shstrndx * 40 + 16);
  for (uint16_t i = 0; i < shnum; i++) {
    size_t h = shoff + i * 40u;
    const char* n = reinterpret_cast<const char*>(elf.data() + strtab + rd32(elf, h));
    if (name == n) return h;
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// Runs the importer on dir/in.elf and expects a failure whose message holds
// `message`, names the input, and leaves no output file.
void expect_import_error(const ScratchDir& dir, const std::string& message) {
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("norvel-import: error: in.elf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << "want: " << message << "\ngot: " << r.err;
  EXPECT_FALSE(dir.exists("out.o"));
  EXPECT_FALSE(dir.exists("out.o.tmp-import"));
}

const char* const SMALL =
    "        .text\n"
    "        .globl f\n"
    "f:      mov #g, r12\n"
    "        call #g\n"
    "        ret\n";

}  // namespace

// One object with every relocation form, checked record by record against a
// reviewed expectation (see the comments in the fixture).
TEST(Import, EveryRelocationFormGivesTheExpectedRecords) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  dir.write("relocs.s", read_file(fixture("fixtures/relocs.s")));
  ASSERT_EQ(run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", "relocs.s", "-o", "relocs.elf"},
                        dir.path()).status, 0);
  RunResult r = import({"-o", "relocs.o", "relocs.elf"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("relocs.o"), read_file(fixture("fixtures/relocs.expected")));
  // The code address in mixed data is an ordinary field: the linker's -O
  // makes it follow the code, so there is nothing to warn about.
  EXPECT_EQ(r.err.find("local_fn"), std::string::npos) << r.err;
}

// "#f" of a function becomes "&entry" only when the importer knows f is a
// function: always for its own code, for other modules when they are
// imported in the same run.
TEST(Import, FunctionAddressesOfOtherModulesNeedAJointImport) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "a", SMALL).status, 0);
  ASSERT_EQ(assemble(dir, "b", "  .text\n  .globl g\ng: ret\n").status, 0);

  RunResult alone = import({"a.elf"}, dir.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  // The immediate of an unknown symbol stays; -O follows it at link time.
  EXPECT_EQ(alone.err, "");
  std::string a_alone = dir.read("a.o");
  EXPECT_NE(a_alone.find("T 00 00 3C 40 00 00 B0 12 00 00 30 41\n"), std::string::npos) << a_alone;
  EXPECT_EQ(a_alone.find("func_lit"), std::string::npos);

  RunResult joint = import({"a.elf", "b.elf"}, dir.path());
  ASSERT_EQ(joint.status, 0) << joint.err;
  EXPECT_EQ(joint.err, "");
  std::string a = dir.read("a.o");
  // mov &entry, r12 (0x421C) against the literal segment 1; the call stays.
  EXPECT_NE(a.find("T 00 00 1C 42 00 00 B0 12 00 00 30 41\nR 00 00 00 00 00 04 01 00 02 08 01 00\n"),
            std::string::npos) << a;
  EXPECT_NE(a.find("A func_lit size 2 flags 0\n"), std::string::npos) << a;
  EXPECT_NE(a.find("T 00 00 00 00\nR 00 00 01 00 02 02 01 00\n"), std::string::npos) << a;
  EXPECT_TRUE(dir.exists("b.o"));

  // -i keeps the immediate (for image comparisons with other linkers).
  ASSERT_EQ(import({"-i", "a.elf", "b.elf"}, dir.path()).status, 0);
  EXPECT_EQ(dir.read("a.o").find("func_lit"), std::string::npos);
}

// Two handlers for one vector would leave the last one linked in silently.
TEST(Import, TwoHandlersForOneVectorAreRefusedInAJointImport) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  const std::string isr = "  .text\nh: reti\n  .section __interrupt_vector_6,\"ax\",@progbits\n  .short h\n";
  ASSERT_EQ(assemble(dir, "a", isr).status, 0);
  ASSERT_EQ(assemble(dir, "b", isr).status, 0);
  RunResult r = import({"a.elf", "b.elf"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("interrupt vector 6 is also set by a.elf"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("a.o"));
  EXPECT_FALSE(dir.exists("b.o"));
  ASSERT_EQ(import({"a.elf"}, dir.path()).status, 0);
  EXPECT_NE(dir.read("a.o").find("T 0C 00 00 00\nR 00 00 01 00 00 02 00 00\n"), std::string::npos) << dir.read("a.o");
}

// norvel's records know no weakness, so a joint import settles it as an ELF
// link would: a strong definition wins over a weak one (the weak object's
// own references then go to it), the first of several weak ones wins, and a
// weak reference that no object defines is 0.
TEST(Import, WeakSymbolsAreSettledAmongTheObjectsImportedTogether) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "w", "  .text\n  .weak f\nf: call #f\n  ret\n").status, 0);
  ASSERT_EQ(assemble(dir, "w2", "  .text\n  .weak f\nf: ret\n").status, 0);
  ASSERT_EQ(assemble(dir, "s", "  .text\n  .globl f\nf: ret\n").status, 0);
  ASSERT_EQ(assemble(dir, "r", "  .weak hook\n  .text\n  call #hook\n  mov hook, r12\n").status, 0);
  ASSERT_EQ(assemble(dir, "r2", "  .weak hook\n  .text\n  call #hook\n").status, 0);

  RunResult strong = import({"w.elf", "s.elf"}, dir.path());
  ASSERT_EQ(strong.status, 0) << strong.err;
  EXPECT_EQ(strong.err, "");
  EXPECT_NE(dir.read("w.o").find("S f Ref0000\n"), std::string::npos) << dir.read("w.o");
  EXPECT_NE(dir.read("s.o").find("S f Def0000\n"), std::string::npos);

  ASSERT_EQ(import({"w.elf", "w2.elf"}, dir.path()).status, 0);
  EXPECT_NE(dir.read("w.o").find("S f Def0000\n"), std::string::npos) << dir.read("w.o");
  EXPECT_NE(dir.read("w2.o").find("S f Ref0000\n"), std::string::npos) << dir.read("w2.o");

  RunResult zero = import({"r.elf", "r2.elf"}, dir.path());
  ASSERT_EQ(zero.status, 0) << zero.err;
  EXPECT_NE(zero.err.find("r.elf: weak reference 'hook' is defined by none of the objects imported together; it is 0"),
            std::string::npos) << zero.err;
  EXPECT_EQ(zero.err.find("r2.elf"), std::string::npos) << zero.err;
  EXPECT_NE(dir.read("r.o").find("S hook Equ0000\n"), std::string::npos) << dir.read("r.o");
  EXPECT_NE(dir.read("r2.o").find("S hook Ref0000\n"), std::string::npos) << dir.read("r2.o");

  // Linked, the weak object calls the strong f, and hook reads as 0.
  ASSERT_EQ(import({"w.elf", "s.elf", "r.elf"}, dir.path()).status, 0);
  RunResult link = run_norvel({"-R", "-btext:0x1000", "-o", "weak", "w.o", "s.o", "r.o"}, dir.path());
  ASSERT_EQ(link.status, 0) << link.err;
  std::string map = dir.read("weak.mp");
  EXPECT_EQ(map_symbol(map, "f"), std::optional<uint32_t>(0x1006)) << map;
  auto image = parse_ihex(dir.read("weak.hex"));
  EXPECT_EQ(image[0x1002] | (image[0x1003] << 8), 0x1006);  // call #f in w.o
  EXPECT_EQ(image[0x100A] | (image[0x100B] << 8), 0);       // call #hook
}

TEST(Import, ArchivesHoldImportedAndNorvelObjects) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "a", SMALL).status, 0);
  dir.write("n.o", "XL\nH 1 areas 1 global symbols\nM n\nA text size 2 flags 0\nS n Def0000\nT 00 00 30 41\nR 00 00 00 00");
  RunResult r = import({"-q", "-a", "lib.a", "a.elf", "n.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string lib = dir.read("lib.a");
  EXPECT_EQ(lib.rfind(".start\nXL\nH 1 areas 2 global symbols\nM a\n", 0), 0u) << lib;
  EXPECT_NE(lib.find(".end\n.start\nXL\nH 1 areas 1 global symbols\nM n\n"), std::string::npos) << lib;
  const std::string tail = "T 00 00 30 41\nR 00 00 00 00\n.end\n";  // a line end was added
  EXPECT_EQ(lib.substr(lib.size() - tail.size()), tail) << lib;

  dir.write("bad.o", "just some text\n");
  RunResult bad = import({"-a", "lib2.a", "a.elf", "bad.o"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad.o: neither ELF nor a norvel object"), std::string::npos) << bad.err;
  EXPECT_FALSE(dir.exists("lib2.a"));
}

// Constructs the norvel format has no words for, each a clear error.
TEST(Import, UnsupportedConstructsAreErrors) {
  NEED_ASSEMBLER();
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"  .comm buf,4,2\n  .text\n  mov #buf, r12\n", "common symbol 'buf' is not supported"},
      {"  .section .tbss,\"awT\",@nobits\n  .skip 2\n", "thread-local section .tbss"},
      {"  .text\nf: ret\n  .section .init_array,\"aw\",@init_array\n  .short f\n",
       "section .init_array has the unsupported type 14 (constructors"},
      {"  .section mine,\"aw\",@progbits\n  .short 1\n", "section mine is writable and has contents"},
      {"  .section .bss.x,\"aw\",@progbits\n  .short 1\n",
       "section .bss.x has contents, but RAM gets no initial values outside .data"},
      {"  .text\nf: ret\n  .section __interrupt_vector_15,\"ax\",@progbits\n  .short f\n", "vector 15"},
      {"  .text\nf: ret\n  .section __interrupt_vector_3,\"ax\",@progbits\n  .short f\n  .short f\n",
       "must hold exactly one 2-byte vector"},
      {"  .text\n  jmp .Lfar\n  .section .text.b,\"ax\",@progbits\n  .skip 600\n.Lfar: ret\n",
       "jump at section .text offset 0x0 to '.text.b+0x258' needs an addend of 602"},
      {"  .data\n  .long ext+0x20000\n", "R_MSP430_32 at section .data offset 0x0 has the addend 131072"},
      {"  .section \"odd-name\",\"a\",@progbits\n  .short 1\n", "section name 'odd-name' cannot be an area name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ScratchDir dir;
    ASSERT_EQ(assemble(dir, "in", c.source).status, 0);
    expect_import_error(dir, c.message);
  }
}

// Damaged and foreign files: the reader checks every offset it is given.
TEST(Import, BrokenElfFilesAreErrors) {
  NEED_ASSEMBLER();
  ScratchDir base;
  ASSERT_EQ(assemble(base, "in", SMALL).status, 0);
  const std::vector<uint8_t> good = bytes_of(base.read("in.elf"));

  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* message;
  };
  const Case cases[] = {
      {"text", [](std::vector<uint8_t>& e) { e = bytes_of("H 1 areas\n"); }, "not an ELF file"},
      {"truncated header", [](std::vector<uint8_t>& e) { e.resize(30); }, "truncated ELF header"},
      {"64-bit", [](std::vector<uint8_t>& e) { e[4] = 2; }, "not a 32-bit ELF file"},
      {"big-endian", [](std::vector<uint8_t>& e) { e[5] = 2; }, "not a little-endian ELF file"},
      {"other machine", [](std::vector<uint8_t>& e) { wr16(e, 18, 40); }, "not an MSP430 object (machine 40)"},
      {"executable", [](std::vector<uint8_t>& e) { wr16(e, 16, 2); }, "not a relocatable object (ELF type 2)"},
      {"headers beyond the end", [](std::vector<uint8_t>& e) { wr32(e, 32, 0xfffffff0u); },
       "section headers lie outside the file"},
      {"truncated file", [](std::vector<uint8_t>& e) { e.resize(rd32(e, 32) + 80); },
       "section headers lie outside the file"},
      {"section beyond the end",
       [](std::vector<uint8_t>& e) { wr32(e, section_header(e, ".text") + 20, 0x7ffffff0u); },
       "lies outside the file"},
      {"name beyond its table",
       [](std::vector<uint8_t>& e) {
         size_t symtab = section_header(e, ".symtab");
         size_t first = rd32(e, symtab + 16);
         wr32(e, first + 16, 0x00ffffffu);  // st_name of symbol 1
       },
       "lies outside its string table"},
      {"relocation names a missing symbol",
       [](std::vector<uint8_t>& e) {
         size_t rela = rd32(e, section_header(e, ".rela.text") + 16);
         wr32(e, rela + 4, (5000u << 8) | 5u);
       },
       "names symbol 5000, which does not exist"},
      {"unsupported relocation type",
       [](std::vector<uint8_t>& e) {
         size_t rela = rd32(e, section_header(e, ".rela.text") + 16);
         e[rela + 4] = 7;  // R_MSP430_2X_PCREL
       },
       "unsupported relocation R_MSP430_2X_PCREL at section .text offset 0x2"},
      {"relocation beyond its section",
       [](std::vector<uint8_t>& e) {
         size_t rela = rd32(e, section_header(e, ".rela.text") + 16);
         wr32(e, rela, 0x100);
       },
       "R_MSP430_16_BYTE at section .text offset 0x100 lies outside the section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<uint8_t> elf = good;
    c.damage(elf);
    dir.write("in.elf", string_of(elf));
    expect_import_error(dir, c.message);
  }
}

// A failed run leaves an earlier output as it was, and nothing else.
TEST(Import, AFailureKeepsThePreviousOutput) {
  NEED_ASSEMBLER();
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "in", "  .comm buf,4,2\n").status, 0);
  dir.write("out.o", "earlier\n");
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("out.o"), "earlier\n");
  EXPECT_FALSE(dir.exists("out.o.tmp-import"));
}

TEST(Import, HelpAndVersion) {
  ScratchDir dir;
  RunResult help = import({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: norvel-import", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult version = import({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("norvel-import (norvel) ", 0), 0u) << version.out;
  EXPECT_NE(version.out.back(), ' ');
}

TEST(Import, CommandLineMistakes) {
  ScratchDir dir;
  RunResult none = import({}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Usage: norvel-import"), std::string::npos);
  RunResult missing = import({"nothere.elf"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nothere.elf: cannot open"), std::string::npos) << missing.err;
  dir.write("x.elf", "");
  dir.write("y.elf", "");
  RunResult two = import({"-o", "z.o", "x.elf", "y.elf"}, dir.path());
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("-o and -m need exactly one input"), std::string::npos) << two.err;
  RunResult gc = import({"--gc-sections", "x.elf"}, dir.path());
  EXPECT_EQ(gc.status, 1);
  EXPECT_NE(gc.err.find("--gc-sections needs -a"), std::string::npos) << gc.err;
  RunResult keep = import({"--keep=main", "-a", "l.a", "x.elf"}, dir.path());
  EXPECT_EQ(keep.status, 1);
  EXPECT_NE(keep.err.find("--keep applies with --gc-sections only"), std::string::npos) << keep.err;
  RunResult same = import({"--gc-sections", "-a", "l.a", "-o", "l.a", "x.elf"}, dir.path());
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("the root object would overwrite the archive"), std::string::npos) << same.err;
  RunResult dangling = import({"x.elf", "-o"}, dir.path());
  EXPECT_EQ(dangling.status, 1);
  EXPECT_NE(dangling.err.find("option -o needs a value"), std::string::npos) << dangling.err;
}
