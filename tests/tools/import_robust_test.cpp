// norvel-import on hostile ELF files and the files it leaves behind: every
// fault is an error that names the file, and the outputs are created the way
// a user expects (never writable by others, no temporary file left over).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "toolchain.h"

using namespace toolchain;

namespace {

uint32_t rd32(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint16_t rd16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// Gives every global symbol of an ELF32 file the section index `shndx`.
std::string with_global_shndx(std::string elf, uint16_t shndx) {
  uint32_t shoff = rd32(elf, 32);
  uint16_t shnum = rd16(elf, 48);
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t h = shoff + i * 40u;
    if (rd32(elf, h + 4) != 2) continue;  // SHT_SYMTAB
    uint32_t off = rd32(elf, h + 16), size = rd32(elf, h + 20);
    for (uint32_t s = off; s + 16 <= off + size; s += 16) {
      if ((static_cast<unsigned char>(elf[s + 12]) >> 4) != 1) continue;  // STB_GLOBAL
      elf[s + 14] = static_cast<char>(shndx & 0xff);
      elf[s + 15] = static_cast<char>(shndx >> 8);
    }
  }
  return elf;
}

void wr16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

// Fills the null symbol (entry 0) with garbage and points every relocation
// at it.
std::string relocations_to_null_symbol(std::string elf) {
  uint32_t shoff = rd32(elf, 32);
  uint16_t shnum = rd16(elf, 48);
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t h = shoff + i * 40u;
    uint32_t type = rd32(elf, h + 4), off = rd32(elf, h + 16), size = rd32(elf, h + 20);
    if (type == 2) {  // SHT_SYMTAB: entry 0
      for (int k = 0; k < 14; ++k) elf[off + k] = static_cast<char>(0x5a);
      wr16(elf, off + 14, 0x7777);
    }
    if (type == 4)  // SHT_RELA: r_info keeps its type, names symbol 0
      for (uint32_t r = off; r + 12 <= off + size; r += 12) {
        wr16(elf, r + 5, 0);
        elf[r + 7] = 0;
      }
  }
  return elf;
}

std::vector<std::string> files_in(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* const SOURCE =
    "        .text\n"
    "        .globl f\n"
    "f:      ret\n";

}  // namespace

// Indexes from 0xff00 up name no section of the file; ABS and COMMON have
// their own messages, every other one is refused by name.
TEST(ImportRobust, SymbolInReservedSectionIndexIsAnError) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  for (uint16_t shndx : {0xff00, 0xff1f, 0xfff0, 0xfff3, 0xfffe}) {
    ScratchDir dir;
    ASSERT_EQ(assemble(dir, "src", SOURCE).status, 0);
    dir.write("in.elf", with_global_shndx(dir.read("src.elf"), shndx));
    RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
    EXPECT_EQ(r.status, 1) << shndx << ": " << r.err;
    EXPECT_NE(r.err.find("norvel-import: error: in.elf"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reserved section index " + std::to_string(shndx)), std::string::npos)
        << r.err;
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.elf", "src.elf", "src.s"}));
  }
}

// Entry 0 of the symbol table is the null symbol, whatever bytes the file
// holds there: a relocation that names it names no symbol.
TEST(ImportRobust, RelocationToTheNullSymbolIsAnError) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "src",
                     "        .text\n"
                     "        .globl f\n"
                     "f:      mov #x, r12\n"
                     "        ret\n"
                     "        .data\n"
                     "x:      .word 1\n")
                .status,
            0);
  dir.write("in.elf", relocations_to_null_symbol(dir.read("src.elf")));
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("names an undefined local symbol"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("out.o"));
}

// Under umask 0 a file created with fopen() would be writable by everyone.
// The object and the archive get 0644, and the temporary file that carried
// them is gone.
TEST(ImportRobust, OutputsAreNotWritableByOthersAndNoTemporaryRemains) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "src", SOURCE).status, 0);
  mode_t old = umask(0);
  RunResult obj = import({"-o", "out.o", "src.elf"}, dir.path());
  RunResult lib = import({"-a", "libout.a", "src.elf"}, dir.path());
  umask(old);
  ASSERT_EQ(obj.status, 0) << obj.err;
  ASSERT_EQ(lib.status, 0) << lib.err;
  for (const char* name : {"out.o", "libout.a"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"libout.a", "out.o", "src.elf", "src.s"}));

  // An output that already exists is replaced, and a umask still counts.
  old = umask(077);
  RunResult again = import({"-o", "out.o", "src.elf"}, dir.path());
  umask(old);
  ASSERT_EQ(again.status, 0) << again.err;
  struct stat st;
  ASSERT_EQ(stat(dir.file("out.o").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// Points the first PROGBITS section at the whole file: its bytes then
// overlap every other section's.
std::string text_over_whole_file(std::string elf) {
  uint32_t shoff = rd32(elf, 32);
  uint16_t shnum = rd16(elf, 48);
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t h = shoff + i * 40u;
    if (rd32(elf, h + 4) != 1) continue;  // SHT_PROGBITS
    for (int k = 0; k < 4; ++k) {
      elf[h + 16 + k] = 0;
      elf[h + 20 + k] = static_cast<char>((elf.size() >> (8 * k)) & 0xff);
    }
    break;
  }
  return elf;
}

}  // namespace

// The output is told from the inputs by what the names lead to, not by how
// they are spelled: the same path, another spelling of it, a hard link and a
// symbolic link to the input are all refused, and the input stays as it was.
TEST(ImportRobust, OutputThatLeadsToAnInputIsRefused) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "src", SOURCE).status, 0);
  dir.write("x.o", dir.read("src.elf"));
  ASSERT_EQ(link(dir.file("x.o").c_str(), dir.file("hard.o").c_str()), 0);
  ASSERT_EQ(symlink("x.o", dir.file("soft.o").c_str()), 0);
  const std::string elf = dir.read("src.elf");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-d", ".", "x.o"}},           // x.o -> ./x.o
      {{"-o", "./x.o", "x.o"}},       // another spelling
      {{"-o", "hard.o", "x.o"}},      // a hard link of the input
      {{"-o", "soft.o", "x.o"}},      // a symbolic link to the input
      {{"-a", "x.o", "x.o"}},         // the archive over its member
  };
  for (const Case& c : cases) {
    RunResult r = import(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("would overwrite the input"), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("x.o"), elf) << c.args[1];
  }
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"hard.o", "soft.o", "src.elf", "src.s", "x.o"}));
}

// A run with several outputs replaces all of them or none: when the second
// cannot be created the first keeps its old contents, and no temporary is
// left.  Two inputs that would give one output name are refused.
TEST(ImportRobust, SeveralOutputsAllOrNone) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "src", SOURCE).status, 0);
  std::filesystem::create_directories(dir.file("in/a"));
  std::filesystem::create_directories(dir.file("in/b"));
  std::filesystem::create_directories(dir.file("out/two.o"));  // a directory in the way
  dir.write("in/one.elf", dir.read("src.elf"));
  dir.write("in/two.elf", dir.read("src.elf"));
  dir.write("out/one.o", "old\n");
  RunResult r = import({"-d", "out", "in/one.elf", "in/two.elf"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out/two.o: cannot create"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("out/one.o"), "old\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("out")))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"one.o", "two.o"}));

  dir.write("in/a/m.elf", dir.read("src.elf"));
  dir.write("in/b/m.elf", dir.read("src.elf"));
  r = import({"-d", "out", "in/a/m.elf", "in/b/m.elf"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("two outputs of this run have this name"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("out/m.o"));
}

// Sections that share file bytes could make the output grow far beyond the
// file; their total is bounded by the file's size.
TEST(ImportRobust, SectionsSharingFileDataAreRefused) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "src", SOURCE).status, 0);
  dir.write("in.elf", text_over_whole_file(dir.read("src.elf")));
  RunResult r = import({"-o", "out.o", "in.elf"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("in.elf: sections share file data"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("out.o"));
}

// Inputs that are devices or directories are not read.
TEST(ImportRobust, InputThatIsNoRegularFileIsRefused) {
  ScratchDir dir;
  for (const char* name : {"/dev/zero", "/dev/null", "."}) {
    RunResult r = import({"-o", "out.o", name}, dir.path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find(std::string(name) + ": cannot open"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(dir.exists("out.o"));
}
