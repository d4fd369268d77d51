// Whole links through the real binary, checking the map file, the debug
// information file and the COFF file.
//
// The fixtures (output_fixtures/link) are one program of three modules and a
// library: a startup object with an absolute vector area, main.o with text,
// bss, a paged area and an overlay area and the debug records of main.c,
// util.o with the debug records of util.c, and four library modules with long
// names.  The expected files (output_fixtures/expected) were checked by hand
// against the file formats.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../output/coffreader.h"
#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

// Links the fixture program with varying options and compares the map, debug and COFF files with
// stored ones. Each test adds its options to this base list by with() and runs the linker through
// OutputLink::norvel(), which fixes the time stamp. COFF files are checked twice: field by field
// after coffreader has parsed them, which tells what is wrong, and then in two tests byte for
// byte. parse_hex() supplies an independent view of the image, as the HEX file of the same link
// must hold the bytes of the .text section.
const Args kLink = {"-btext=0x1100",
                    "-bbss=0x200",
                    "-bzpage=0x300",
                    "-bnowhere=0x4000",
                    "-dSTACK_SIZE=0x50",
                    "-dSTACK_TOP=STACK_SIZE+0x9b0",
                    "main.o",
                    "util.o"};

// Takes base by value, so the shared lists stay as they are and calls can be nested.
Args with(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::string expected(const std::string& name) {
  return read_file(fixture("output_fixtures/expected/" + name));
}

// Address -> byte of the data records of an Intel HEX file.
std::map<uint32_t, uint8_t> parse_hex(const std::string& text) {
  std::map<uint32_t, uint8_t> bytes;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // On a last line without a newline end is npos; the length is then huge and substr cuts it at
    // the end of the text.
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // The shortest record has 11 characters: the colon and two digits each for count, two address
    // bytes, type and checksum.
    if (line.size() < 11 || line[0] != ':') continue;
    // Byte i starts at character 1 + 2 * i, behind the colon: 0 is the count, 1 and 2 the address
    // with the high byte first, 3 the type, and the data begins at 4.
    auto byte = [&](size_t i) {
      return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
    };
    unsigned count = byte(0), type = byte(3);
    uint32_t address = byte(1) << 8 | byte(2);
    // Only data records count. Extended address records are skipped as well, so the addresses stay
    // within 16 bits.
    if (type != 0) continue;
    for (unsigned i = 0; i < count; ++i) bytes[address + i] = byte(4 + i);
  }
  return bytes;
}

class OutputLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"crt430.o", "main.o", "util.o", "undef.o", "libc430.a"})
      dir.write(f, read_file(fixture(std::string("output_fixtures/link/") + f)));
  }
  // The COFF header carries a time stamp; without the fixed value the comparison with the stored
  // files would fail.
  RunResult norvel(const Args& args) {
    return run_norvel(args, dir.path(), {{"SOURCE_DATE_EPOCH", "1700000000"}});
  }
  // Parser errors are reported as test failures, but the file is still returned, so the caller's
  // checks run too.
  coffreader::File coff(const std::string& name = "main.cof") {
    std::string bytes = dir.read(name);
    coffreader::File f = coffreader::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    for (const std::string& e : f.errors) ADD_FAILURE() << e;
    return f;
  }
  // The .text section holds the HEX file's bytes at or below flash_end, and
  // the fill wherever the span has a gap.
  void expect_section_matches_hex(const coffreader::File& f, uint32_t flash_end = 0xFFFF) {
    std::map<uint32_t, uint8_t> hex = parse_hex(dir.read("main.hex"));
    // A failed ASSERT leaves only this helper, not the calling test. This one and the size check
    // below protect the indexing of sections and text.
    ASSERT_FALSE(f.sections.empty());
    const coffreader::Section& t = f.sections[0];
    ASSERT_EQ(f.text.size(), t.size);
    uint32_t first = 0xFFFFFFFF, last = 0;
    for (auto [a, b] : hex) {
      (void)b;
      if (a > flash_end) continue;
      first = std::min(first, a);
      last = std::max(last, a);
    }
    EXPECT_EQ(t.vaddr, first);
    // The size is rounded up to a multiple of four: 0x5E bytes give (0x5E + 3) & ~3 = 0x60.
    EXPECT_EQ(t.size, (last - first + 1 + 3) & ~3u);
    for (uint32_t i = 0; i < t.size; ++i) {
      auto it = hex.find(t.vaddr + i);
      // An address that the HEX file does not have, in a gap or in the rounding at the end, must
      // hold 0xFF.
      EXPECT_EQ(f.text[i], it == hex.end() ? 0xFF : it->second) << std::hex << t.vaddr + i;
    }
  }
  ScratchDir dir;
};

TEST_F(OutputLink, MapAndDebugFile) {
  RunResult r = norvel(with(kLink, {"-g"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "!W -bnowhere: no area 'nowhere' in this link\nDevice 6% full.\n");
  EXPECT_EQ(dir.read("main.mp"), expected("plain.mp"));
  EXPECT_EQ(dir.read("main.dbg"), expected("plain.dbg"));
}

TEST_F(OutputLink, DiagnosticsListTheBlockMarkers) {
  RunResult r = norvel(with(kLink, {"-D"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("main.mp"), expected("diag.mp"));
  EXPECT_FALSE(dir.exists("main.mp2")) << "only with the compressor";
  EXPECT_FALSE(dir.exists("main.dbg"));
}

TEST_F(OutputLink, CompressionMovesMapAndDebugAddresses) {
  RunResult r = norvel(with(kLink, {"-g", "-O", "-D"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // 94 is 0x5E and 80 is 0x50, the sizes that the COFF tests see without and with -O.
  ASSERT_NE(r.err.find("94 bytes before Code Compression, 80 after."), std::string::npos) << r.err;
  // The map before compression is the one of the same link without -O.
  EXPECT_EQ(dir.read("main.mp2"), expected("diag.mp"));
  EXPECT_EQ(dir.read("main.mp"), expected("compressed.mp"));
  EXPECT_EQ(dir.read("main.dbg"), expected("compressed.dbg"));
}

// undef.o makes the link fail after the first map was written: main.mp2 is there to show the
// errors, while main.mp is held back.
TEST_F(OutputLink, MapBeforeCompressionShowsErrorsOfAFailedLink) {
  RunResult r = norvel(
      {"-btext=0x1100", "-bbss=0x200", "-bzpage=0x310", "-D", "-O", "main.o", "util.o", "undef.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("main.mp2"), expected("errors.mp2"));
  EXPECT_FALSE(dir.exists("main.mp"));
}

// The flash range ends below the vectors, so .text is the program alone.
const Args kFlash = {"-blit=0x1100.0xffdf"};

TEST_F(OutputLink, CoffSectionSpansUpToTheVectors) {
  RunResult r = norvel(with(kLink, {"-fihx_coff"}));
  ASSERT_EQ(r.status, 0) << r.err;
  coffreader::File f = coff();
  expect_section_matches_hex(f);
  EXPECT_EQ(f.sections[0].vaddr, 0x1100u);
  // Without a flash range the section runs from 0x1100 to the top of the address space: 0x10000 -
  // 0x1100 = 0xEF00, nearly all of it fill.
  EXPECT_EQ(f.sections[0].size, 0xEF00u);
}

TEST_F(OutputLink, CoffWithoutDebugInformation) {
  RunResult r = norvel(with(with(kLink, kFlash), {"-fihx_coff"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  coffreader::File f = coff();
  EXPECT_EQ(f.timestamp, 1700000000u);
  // The vectors above 0xFFDF are still in the HEX file, so the comparison has to leave them out.
  expect_section_matches_hex(f, 0xFFDF);
  EXPECT_EQ(f.sections[0].vaddr, 0x1100u);
  EXPECT_EQ(f.sections[0].size, 0x60u) << "0x5E bytes rounded up";
  EXPECT_EQ(f.sections[0].nlnno, 0u);
  EXPECT_TRUE(f.lines.empty());
  ASSERT_EQ(f.symbols.size(), 3u);
  EXPECT_EQ(f.symbols[0].name, ".file");
  EXPECT_EQ(f.symbols[0].aux[0].text(0, 14), "main.cof");
  // The value is the index of .bss, and auxiliary entries take an index too: .file is 0 and its
  // auxiliary 1, .text 2 and 3, so .bss is 4.
  EXPECT_EQ(f.symbols[0].value, 4u);
  EXPECT_EQ(f.symbols[1].name, ".text");
  EXPECT_EQ(f.symbols[2].name, ".bss");
  EXPECT_EQ(f.opt_flags, 0u);
  EXPECT_FALSE(f.has_string_table);
  // EXPECT_TRUE on the comparison keeps the binary contents out of the failure text, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(dir.read("main.cof") == expected("nodebug.cof")) << "differs from the expected file";
}

TEST_F(OutputLink, CoffWithDebugInformation) {
  RunResult r = norvel(with(with(kLink, kFlash), {"-g", "-fihx_coff"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "!W -bnowhere: no area 'nowhere' in this link\n"
      "Device 0% full.\nwarning: Dazuvi version below 4.06 does not support 'const' data type\n");
  EXPECT_EQ(r.out, "");
  coffreader::File f = coff();
  expect_section_matches_hex(f, 0xFFDF);
  EXPECT_EQ(f.opt_flags, 2u);

  std::vector<std::string> names;
  for (const auto& s : f.symbols) names.push_back(s.name);
  // The order matters as much as the names. Each structure is followed by its members and an entry
  // with an empty name, and each function by its block markers, with the locals of _main between
  // .bb and .eb.
  EXPECT_EQ(names, (std::vector<std::string>{
                       ".file", "point",    "x",      "y",
                       "",      "segment",  "from",   "flags",
                       "mode",  "",         "_main",  ".bf",
                       ".bb",   "k",        "acc",    "where",
                       ".eb",   ".ef",      "_count", "_flag",
                       "_ztab", "_ov_main", ".file",  "_helper",
                       ".bf",   ".bb",      ".ef",    "_helper_function_with_a_long_name",
                       ".bf",   ".bb",      ".ef",    ".text",
                       ".bss"}));

  // The .file chain: main.c -> util.c -> .bss.
  EXPECT_EQ(f.named(".file", 0)->aux[0].text(0, 14), "main.c");
  EXPECT_EQ(f.named(".file", 0)->value, f.named(".file", 1)->index);
  EXPECT_EQ(f.named(".file", 1)->value, f.named(".bss")->index);

  // Structures: the bit fields, the member of structure type.
  const coffreader::Symbol* point = f.named("point");
  const coffreader::Symbol* segment = f.named("segment");
  // A symbol of structure type refers to the structure by the table index of its tag, here that of
  // point.
  EXPECT_EQ(f.named("from")->aux[0].u32at(0), point->index);
  EXPECT_EQ(f.named("flags")->sclass, 18u);
  // The value of a bit field is its offset in bits. Both fields lie in the unit at byte 4: flags
  // starts at bit 32 and mode three bits later at 35.
  EXPECT_EQ(f.named("flags")->value, 4u * 8 + 0);
  EXPECT_EQ(f.named("mode")->value, 4u * 8 + 3);
  EXPECT_EQ(segment->aux[0].u16at(6), 6u);

  // Locals, registers, file-level symbols.
  EXPECT_EQ(f.named("k")->value, 0xFFFFFFFEu);
  EXPECT_EQ(f.named("k")->sclass, 1u);
  EXPECT_EQ(f.named("acc")->value, 0x1211100Fu);
  EXPECT_EQ(f.named("acc")->sclass, 17u);
  EXPECT_EQ(f.named("where")->aux[0].u32at(0), point->index);
  // The base given by -bbss=0x200; section 2 is .bss.
  EXPECT_EQ(f.named("_count")->value, 0x200u);
  EXPECT_EQ(f.named("_count")->section, 2);
  EXPECT_EQ(f.named("_ztab")->type, 0x34u);
  // 16 bytes in 8 elements, so two bytes for each.
  EXPECT_EQ(f.named("_ztab")->aux[0].u16at(6), 16u);
  EXPECT_EQ(f.named("_ztab")->aux[0].u16at(8), 8u);
  EXPECT_EQ(f.named("_ov_main")->aux[0].u32at(0), segment->index);

  // Functions and lines.
  const coffreader::Symbol* main_fn = f.named("_main");
  const coffreader::Symbol* helper = f.named("_helper");
  const coffreader::Symbol* longfn = f.named("_helper_function_with_a_long_name");
  EXPECT_EQ(main_fn->value, 0x110Cu);
  EXPECT_EQ(main_fn->type, 0x24u);
  EXPECT_EQ(main_fn->aux[0].u32at(4), 0x34u);
  // Functions are chained by table index: _main leads to _helper, that to the long-named one, and
  // 0 ends the chain.
  EXPECT_EQ(main_fn->aux[0].u32at(12), helper->index);
  EXPECT_EQ(helper->aux[0].u32at(12), longfn->index);
  EXPECT_EQ(longfn->aux[0].u32at(12), 0u);
  EXPECT_TRUE(longfn->long_name);
  EXPECT_EQ(longfn->type, 0x9Cu) << "f then p: derived 2 * 4 + 1, on base c";
  EXPECT_EQ(f.strings, std::vector<std::string>{"_helper_function_with_a_long_name"});

  std::vector<std::pair<uint32_t, uint32_t>> lines;
  for (const auto& l : f.lines) lines.emplace_back(l.address, l.line);
  EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, uint32_t>>{{main_fn->index, 0},
                                                               {0x110C, 1},
                                                               {0x1118, 2},
                                                               {0x1124, 3},
                                                               {0x1130, 4},
                                                               {0x113C, 5},
                                                               {helper->index, 0},
                                                               {0x1142, 1},
                                                               {0x1146, 2},
                                                               {0x114A, 3},
                                                               {0x114E, 4},
                                                               {longfn->index, 0},
                                                               {0x1154, 1}}));
  // The line table follows the section data, which starts at 128. An entry has 6 bytes: _main
  // takes 6 entries and _helper 5, so the third function starts at entry 11, and its 2 make 13 in
  // all.
  uint32_t line_table = 128 + f.sections[0].size;
  EXPECT_EQ(main_fn->aux[0].u32at(8), line_table);
  EXPECT_EQ(helper->aux[0].u32at(8), line_table + 6 * 6);
  EXPECT_EQ(longfn->aux[0].u32at(8), line_table + 6 * 11);
  EXPECT_EQ(f.named(".text")->aux[0].u16at(6), 13u);

  EXPECT_TRUE(dir.read("main.cof") == expected("debug.cof")) << "differs from the expected file";
}

TEST_F(OutputLink, CoffAfterCompressionCarriesTheNewCode) {
  RunResult r = norvel(with(with(kLink, kFlash), {"-g", "-O", "-fihx_coff"}));
  ASSERT_EQ(r.status, 0) << r.err;
  coffreader::File f = coff();
  expect_section_matches_hex(f, 0xFFDF);
  EXPECT_EQ(f.sections[0].size, 0x50u);
  // Without compression the first line of _helper is at 0x1142. The symbol values must therefore
  // come from the layout after the code was compressed.
  EXPECT_EQ(f.named("_helper")->value, 0x111Au);
  EXPECT_EQ(f.named("_helper_function_with_a_long_name")->value, 0x112Cu);
}

TEST_F(OutputLink, CoffIsReproducibleWithAFixedTimeStamp) {
  ASSERT_EQ(norvel(with(kLink, {"-g", "-fcoff"})).status, 0);
  // Kept in memory because the second link writes to the same name.
  std::string first = dir.read("main.cof");
  ASSERT_EQ(norvel(with(kLink, {"-g", "-fcoff"})).status, 0);
  EXPECT_TRUE(dir.read("main.cof") == first);
  // -fcoff writes the COFF file alone, unlike -fihx_coff, which writes the HEX file as well.
  EXPECT_FALSE(dir.exists("main.hex"));
}

}  // namespace
