// -felf and -fihx_elf on the bundled example: which files each format value
// writes, and that the ELF file's loadable bytes are the HEX image.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string BLINK = std::string(NORVEL_SOURCE_DIR) + "/examples/blink";

// The example directory is only read from: the run's working directory is the scratch one, so the
// relative name blink puts every output there. The extra options go before the object files.
RunResult link_blink(const ScratchDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-L", BLINK, "-o", "blink"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {BLINK + "/main.o", BLINK + "/util.o"});
  return run_norvel(args, dir.path());
}

// Reads n bytes, at most 4, as a little-endian number, starting from the highest: bytes 00 C0 give
// 0xC000. The cast stops a negative char from spreading its sign, and at() throws on a truncated
// file instead of reading past its end.
uint32_t rd(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b.at(at + k));
  return v;
}

// address -> byte over every PT_LOAD block of an ELF file.
std::map<uint32_t, uint8_t> loaded_bytes(const std::string& elf) {
  std::map<uint32_t, uint8_t> out;
  // Offsets are those of the 32-bit ELF header, whose program headers take 32 bytes each.
  uint32_t phoff = rd(elf, 28, 4), phnum = rd(elf, 44, 2);
  for (uint32_t k = 0; k < phnum; ++k) {
    size_t h = phoff + 32 * k;
    // The physical address is used because the HEX file also gives load addresses, and the file
    // size because only bytes stored in the file can be compared.
    uint32_t offset = rd(elf, h + 4, 4), paddr = rd(elf, h + 12, 4), filesz = rd(elf, h + 16, 4);
    for (uint32_t i = 0; i < filesz; ++i) out[paddr + i] = static_cast<uint8_t>(elf.at(offset + i));
  }
  return out;
}

// Takes data records (type 00) only. In ":02C00000..." the count is 2 and the address 0xC000, so
// the two bytes from column 9 go to 0xC000 and 0xC001. The shortest record, without data, has 11
// characters.
std::map<uint32_t, uint8_t> hex_bytes(const std::string& hex) {
  std::map<uint32_t, uint8_t> out;
  std::istringstream in(hex);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 11 || line.compare(7, 2, "00") != 0) continue;
    uint32_t n = std::stoul(line.substr(1, 2), nullptr, 16), a = std::stoul(line.substr(3, 4), nullptr, 16);
    for (uint32_t i = 0; i < n; ++i) out[a + i] = static_cast<uint8_t>(std::stoul(line.substr(9 + 2 * i, 2), nullptr, 16));
  }
  return out;
}

TEST(ElfOutput, EachFormatValueWritesItsFiles) {
  struct Case {
    const char* option;
    bool hex, elf, cof;
  } cases[] = {
      {"-felf", false, true, false},
      {"-fihx_elf", true, true, false},
      {"-fihx_coff", true, false, true},
      {"-fintelhex", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ScratchDir dir;
    RunResult r = link_blink(dir, {c.option});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Device 0% full.\n");
    EXPECT_EQ(dir.exists("blink.hex"), c.hex);
    EXPECT_EQ(dir.exists("blink.elf"), c.elf);
    EXPECT_EQ(dir.exists("blink.cof"), c.cof);
    EXPECT_TRUE(dir.exists("blink.mp"));
  }
}

TEST(ElfOutput, TheLoadableBytesAreTheHexImage) {
  ScratchDir dir;
  ASSERT_EQ(link_blink(dir, {"-fihx_elf"}).status, 0);
  std::string elf = dir.read("blink.elf");
  auto hex = hex_bytes(dir.read("blink.hex"));
  EXPECT_FALSE(hex.empty());
  // Comparing maps checks addresses and values while ignoring how each format splits the bytes
  // into records or segments.
  EXPECT_TRUE(loaded_bytes(elf) == hex);
  EXPECT_EQ(rd(elf, 24, 4), 0xC000u);  // e_entry: the reset vector of the README's image
  // Skipping comes last so that the checks above run without the tool; llvm-objcopy then acts as a
  // second ELF reader, independent of loaded_bytes.
  if (!have_program("llvm-objcopy")) GTEST_SKIP() << "no llvm-objcopy";
  ASSERT_EQ(run_program("llvm-objcopy", {"-O", "ihex", "blink.elf", "copy.hex"}, dir.path()).status, 0);
  EXPECT_TRUE(hex_bytes(dir.read("copy.hex")) == hex);
}

// A failed link leaves no ELF image behind that could pass for a result.
TEST(ElfOutput, AFailedLinkWritesNoImage) {
  ScratchDir dir;
  // The R line refers to _missing, which this only input leaves undefined; -R keeps the startup
  // file and library out of the link.
  dir.write("bad.o", "XL\nH 1 areas 1 global symbols\nM bad\nS _missing Ref0000\nA text size 2 flags 0\n"
                     "T 00 00 00 00\nR 00 00 00 00 00 02 00 00\n");
  RunResult r = run_norvel({"-R", "-felf", "-o", "bad", "bad.o"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  // Either no file or an empty one is accepted, as neither can be taken for an image.
  EXPECT_TRUE(!dir.exists("bad.elf") || dir.read("bad.elf").empty());
}

}  // namespace
