// norvel-import and source lines: .debug_line of every DWARF version that
// llvm-mc and clang write becomes the same file, function and line records;
// damaged tables are dropped with a warning and never stop the import.
#include <gtest/gtest.h>

#include "toolchain.h"

using namespace toolchain;

namespace {

// f: a.c:10, then code of a.h (3, 4), a row of line 0, a.c:11; g: a.c:20,
// and one instruction after g that no function symbol covers; h: a.c:30,
// then a.c:25, an earlier line.
const char* const LINES =
    "        .file 1 \"/src\" \"a.c\"\n"
    "        .file 2 \"/src/inc\" \"a.h\"\n"
    "        .section .text.f,\"ax\",@progbits\n"
    "        .globl f\n"
    "        .type f,@function\n"
    "f:\n"
    "        .loc 1 10 0\n"
    "        mov r12, r13\n"
    "        .loc 2 3 0\n"
    "        add r13, r13\n"
    "        .loc 2 4 0\n"
    "        add r13, r13\n"
    "        .loc 1 0 0\n"
    "        nop\n"
    "        .loc 1 11 0\n"
    "        ret\n"
    "        .size f, .-f\n"
    "        .section .text.g,\"ax\",@progbits\n"
    "        .type g,@function\n"
    "g:\n"
    "        .loc 1 20 0\n"
    "        ret\n"
    "        .size g, .-g\n"
    "        .loc 1 21 0\n"
    "        nop\n"
    "        .section .text.h,\"ax\",@progbits\n"
    "        .type h,@function\n"
    "h:\n"
    "        .loc 1 30 0\n"
    "        nop\n"
    "        .loc 1 25 0\n"
    "        ret\n"
    "        .size h, .-h\n";

// The records of the two segments, after their area records.
const char* const RECORDS =
    "A text size A flags 0\n"
    "dbfile /src/a.c\n"
    "dbfunc e f 0 fI\n"
    "dbline FFFFFFFF 0\n"
    "dbline A 0\n"
    "dbline B 8\n"
    "dbline 0 A\n"
    "dbfile /src/inc/a.h\n"  // the inlined header code as an anonymous function
    "dbfunc s ? 2 fI\n"
    "dbline 3 2\n"
    "dbline 4 4\n"           // the row of line 0 at 6 keeps line 4
    "dbline 0 8\n"
    "A text size 4 flags 0\n"
    "dbfile /src/a.c\n"      // every segment names its file
    "dbfunc s g 0 fI\n"
    "dbline FFFFFFFF 0\n"
    "dbline 14 0\n"
    "dbline 0 2\n"
    "dbfunc s ? 2 fI\n"      // code after g that no function covers
    "dbline 15 2\n"
    "dbline 0 4\n"
    "A text size 4 flags 0\n"
    "dbfile /src/a.c\n"
    "dbfunc s h 0 fI\n"
    "dbline FFFFFFFF 0\n"
    "dbline 19 0\n"         // the lowest line first: COFF counts lines from it
    "dbline 1E 0\n"
    "dbline 19 2\n"
    "dbline 0 4\n";

std::string area_and_debug_lines(const std::string& object) {
  std::istringstream in(object);
  std::string line, out;
  while (std::getline(in, line))
    if (!line.empty() && (line[0] == 'A' || line[0] == 'd')) out += line + "\n";
  return out;
}

RunResult assemble_version(const ScratchDir& dir, int version, const std::string& source = LINES) {
  dir.write("in.s", source);
  return run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", "-dwarf-version=" + std::to_string(version),
                                 "in.s", "-o", "in.elf"},
                     dir.path());
}

TEST(DwarfLines, EveryVersionGivesTheSameRecords) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  for (int version : {2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    ASSERT_EQ(assemble_version(dir, version).status, 0);
    RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(area_and_debug_lines(dir.read("out.o")), RECORDS);
  }
}

// The records link into a real .dbg file.
TEST(DwarfLines, TheRecordsMakeADebugFile) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble_version(dir, 5).status, 0);
  ASSERT_EQ(import({"-o", "out.o", "in.elf"}, dir.path()).status, 0);
  RunResult r = run_norvel({"-R", "-g", "-btext:0x1100", "out.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("out.dbg"),
            "QUILLMARSH DEBUG FORMAT\nVERSION 1.1\nCPU MSP430\n"
            "DIR \\src\\\nFILE a.c\n"
            "FUNC f 1100 fI\nBLOCK 10 1100\nLINE 10 1100\nLINE 11 1108\nFUNCEND 110A\n"
            "FUNC g 110A fI\nBLOCK 20 110A\nLINE 20 110A\nFUNCEND 110C\n"
            "LINE 21 110C\nFUNCEND 110E\n"
            "FUNC h 110E fI\nBLOCK 25 110E\nLINE 25 110E\nLINE 30 110E\nLINE 25 1110\nFUNCEND 1112\n"
            "DIR \\src\\inc\\\nFILE a.h\nLINE 3 1102\nLINE 4 1104\nFUNCEND 1108\n");
}

// clang's C objects: the file names are whole in every version, DWARF 2 to 4
// taking the compilation directory from the unit, 5 from the line table.
TEST(DwarfLines, CObjectsOfEveryVersionNameTheirFilesWhole) {
  if (!have_program("clang")) GTEST_SKIP() << "no clang";
  for (int version : {2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    dir.write("t.h", "static inline int sq(int v) {\n  return v * v;\n}\n");
    dir.write("t.c", "#include \"t.h\"\nint add(int a, int b) {\n  return sq(a) + b;\n}\n");
    RunResult c = run_program("clang", {"-target", "msp430", "-Os", "-g", "-gdwarf-" + std::to_string(version),
                                        "-fdebug-compilation-dir=/build", "-ffreestanding", "-c", "t.c", "-o", "in.elf"},
                              dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string records = area_and_debug_lines(dir.read("out.o"));
    EXPECT_NE(records.find("dbfile /build/t.c\ndbfunc e add 0 fI\ndbline FFFFFFFF 0\n"), std::string::npos) << records;
    EXPECT_NE(records.find("dbfile /build/t.h\ndbfunc s ? "), std::string::npos) << records;
  }
}

TEST(DwarfLines, WithoutALineTableThereAreNoRecords) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  dir.write("in.s", "        .text\n        .globl f\nf:\n        ret\n");
  ASSERT_EQ(run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", "in.s", "-o", "in.elf"}, dir.path()).status, 0);
  ASSERT_EQ(import({"-o", "out.o", "in.elf"}, dir.path()).status, 0);
  EXPECT_EQ(area_and_debug_lines(dir.read("out.o")), "A text size 2 flags 0\n");
}

uint32_t rd32(const std::string& b, size_t at) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(b.at(at + k))); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// Header offset and file offset of the section called `name`.
std::pair<size_t, size_t> find_section(const std::string& elf, const std::string& name) {
  uint32_t shoff = rd32(elf, 32);
  unsigned shnum = static_cast<uint8_t>(elf[48]) | (static_cast<uint8_t>(elf[49]) << 8);
  unsigned shstrndx = static_cast<uint8_t>(elf[50]) | (static_cast<uint8_t>(elf[51]) << 8);
  uint32_t strtab = rd32(elf, shoff + shstrndx * 40 + 16);
  for (unsigned i = 0; i < shnum; i++) {
    size_t h = shoff + i * 40u;
    if (elf.compare(strtab + rd32(elf, h), name.size() + 1, name.c_str(), name.size() + 1) == 0)
      return {h, rd32(elf, h + 16)};
  }
  ADD_FAILURE() << "no section " << name;
  return {0, 0};
}

// Relocations of the line table that cannot be read cost its lines (each
// sequence then starts nowhere), with a warning, and nothing else.
TEST(DwarfLines, UnreadableLineRelocationsCostTheLines) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble_version(dir, 5).status, 0);
  std::string elf = dir.read("in.elf");
  size_t header = find_section(elf, ".rela.debug_line").first;
  elf[header + 36] = 13;  // entry size 13 instead of 12
  dir.write("in.elf", elf);
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("in.elf: .debug_line: 3 sequences start at no address of a text section"), std::string::npos)
      << r.err;
  EXPECT_EQ(area_and_debug_lines(dir.read("out.o")),
            "A text size A flags 0\nA text size 4 flags 0\nA text size 4 flags 0\n");
}

// A damaged line table costs the lines, with a warning naming the fault, and
// nothing else: the code is imported as without a table.
TEST(DwarfLines, ADamagedTableIsDroppedWithAWarning) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    const char* what;
    int version;
    size_t offset;  // in .debug_line, or (with `header`) in its section header
    bool header;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"unknown version", 5, 4, false, std::string("\x09\x00", 2), "line table version 9 is not supported"},
      {"version 1", 4, 4, false, std::string("\x01\x00", 2), "line table version 1 is not supported"},
      {"64-bit", 4, 0, false, "\xff\xff\xff\xff", "64-bit DWARF line tables are not supported"},
      {"unit past the section", 4, 0, false, std::string("\x00\x10\x00\x00", 4), "longer than its section"},
      {"header past the unit", 4, 6, false, std::string("\x00\x10\x00\x00", 4), "header is longer than its table"},
      {"line range 0", 4, 14, false, std::string("\x00", 1), "header is damaged"},
      {"section cut short", 5, 20, true, std::string("\x10\x00\x00\x00", 4), "longer than its section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_EQ(assemble_version(dir, c.version).status, 0);
    std::string elf = dir.read("in.elf");
    auto [header, data] = find_section(elf, ".debug_line");
    elf.replace((c.header ? header : data) + c.offset, c.bytes.size(), c.bytes);
    dir.write("in.elf", elf);
    RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("in.elf: .debug_line: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("imported without source lines"), std::string::npos) << r.err;
    EXPECT_EQ(area_and_debug_lines(dir.read("out.o")),
              "A text size A flags 0\nA text size 4 flags 0\nA text size 4 flags 0\n");
  }
}

// A string section turned inactive, its offset left far past the file, holds
// no bytes: the file names it should give are missing, which costs the lines
// with a warning, and nothing is read outside the file.
TEST(DwarfLines, AnInactiveStringSectionHoldsNoNames) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble_version(dir, 5).status, 0);
  std::string elf = dir.read("in.elf");
  size_t header = find_section(elf, ".debug_line_str").first;
  elf.replace(header + 4, 4, std::string(4, '\0'));  // SHT_NULL
  elf.replace(header + 16, 4, "\xf0\xff\xff\x7f");  // offset far past the end
  dir.write("in.elf", elf);
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("points past its string section"), std::string::npos) << r.err;
  EXPECT_EQ(area_and_debug_lines(dir.read("out.o")),
            "A text size A flags 0\nA text size 4 flags 0\nA text size 4 flags 0\n");
}

}  // namespace
