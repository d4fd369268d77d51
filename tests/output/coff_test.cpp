// The COFF writer, checked through an independent reader (coffreader.h).
#include "output/coff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "coffreader.h"
#include "outputmodel.h"
#include "testutil.h"

namespace {

using coffreader::File;

// A test fills the image and the symbol tables through the coff_ calls, then either looks at
// coff_state directly or has the file written and parsed again by reread(). Offsets expected in
// the file start from 128, where the section data begins: 20 bytes of file header, 28 of optional
// header and two section headers of 40.
class Coff : public ::testing::Test {
 protected:
  ScratchDir dir;

  void SetUp() override {
    // The reset comes first, so that the settings below are the ones in force during the test.
    link_reset_all();
    // Pins the time stamp in the file header, which would otherwise change from run to run.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    model_state.settings.base_name = dir.file("prog");
    model_state.settings.output_format = FMT_HEX | FMT_COFF;
    coff_state.coff_name = "prog.cof";
  }

  // Image bytes: used, with the given values from address on.
  void put_bytes(uint32_t address, const std::vector<uint8_t>& bytes) {
    // Only the first call makes the map, filled with 0xff; later calls add to the same image, so a
    // test can place several separate pieces.
    if (!area_state.maps) create_memory_map(0xff, 0x10064);
    for (size_t i = 0; i < bytes.size(); ++i) {
      area_state.maps->data[address + i] = bytes[i];
      area_state.maps->used[address + i] = 1;
    }
  }

  // Writes the file, reads it back and turns each complaint of the reader into a test failure. The
  // parsed file is returned even then, so the caller's own checks still run.
  File write_and_read() {
    // coff_write takes an open stream and closes it. The bytes are therefore complete on disk
    // before they are read back, and a second write needs a new stream.
    coff_state.coff_out = std::fopen(dir.file("prog.cof").c_str(), "wb");
    EXPECT_NE(coff_state.coff_out, nullptr);
    coff_write();
    EXPECT_EQ(coff_state.coff_out, nullptr) << "coff_write closes the file";
    std::string bytes = dir.read("prog.cof");
    File f = coffreader::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    for (const std::string& e : f.errors) ADD_FAILURE() << e;
    return f;
  }

  // A file-level static with the given type; answers its symbol index.
  uint32_t typed(const std::string& type, const std::string& name = "v", uint32_t value = 0) {
    // Taken before the call, because a symbol may bring auxiliary entries that follow it in the
    // same table; the size afterwards would not lead back to the symbol.
    uint32_t index = static_cast<uint32_t>(coff_state.symbols.size());
    coff_symbol(name, 's', value, type, 2);
    return index;
  }

  // Keeps the parsed file in the fixture, so the Symbol pointers a test takes from it stay valid
  // until the next reread().
  const File& reread() {
    file_ = write_and_read();
    return file_;
  }
  File file_;
};

TEST_F(Coff, FileWithoutDebugInformationHasFileAndSectionSymbols) {
  put_bytes(0x1100, {1, 2, 3, 4, 5});
  coff_prepare();
  const File& f = reread();

  EXPECT_EQ(f.magic, 0x0A12u);
  EXPECT_EQ(f.nsections, 2u);
  EXPECT_EQ(f.timestamp, 1700000000u);
  // The symbol table follows the 8 bytes of text directly, since there are no line entries between
  // them.
  EXPECT_EQ(f.symptr, 128u + 8u);
  // Auxiliary entries count as well: three symbols with one each make six.
  EXPECT_EQ(f.nsyms, 6u);
  EXPECT_EQ(f.opthdr, 28u);
  EXPECT_EQ(f.flags, 0x00FFu);
  EXPECT_EQ(f.opt_magic, 0xC0DEu);
  EXPECT_EQ(f.opt_flags, 0u);
  EXPECT_TRUE(f.opt_rest_zero);

  ASSERT_EQ(f.sections.size(), 2u);
  const coffreader::Section& t = f.sections[0];
  EXPECT_EQ(t.name, ".text");
  EXPECT_EQ(t.paddr, 0x1100u);
  EXPECT_EQ(t.vaddr, 0x1100u);
  EXPECT_EQ(t.size, 8u);
  EXPECT_EQ(t.scnptr, 128u);
  EXPECT_EQ(t.relptr, 0u);
  EXPECT_EQ(t.lnnoptr, 136u);
  EXPECT_EQ(t.nreloc, 0u);
  EXPECT_EQ(t.nlnno, 0u);
  EXPECT_EQ(t.flags, 0x20u);
  const coffreader::Section& b = f.sections[1];
  EXPECT_EQ(b.name, ".bss");
  EXPECT_EQ(b.paddr, 0x60u);
  EXPECT_EQ(b.vaddr, 0x60u);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.scnptr, 0u);
  EXPECT_EQ(b.lnnoptr, 0u);
  EXPECT_EQ(b.flags, 0x40u);

  // The span is rounded up to 4 bytes; the unused ones carry the fill.
  EXPECT_EQ(f.text, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xff, 0xff, 0xff}));

  ASSERT_EQ(f.symbols.size(), 3u);
  const coffreader::Symbol& file = f.symbols[0];
  EXPECT_EQ(file.name, ".file");
  // Indexes count auxiliary entries: .file is 0, .text 2 and .bss 4.
  EXPECT_EQ(file.value, 4u) << "the last .file points at .bss";
  EXPECT_EQ(file.section, -2);
  EXPECT_EQ(file.sclass, 103u);
  ASSERT_EQ(file.aux.size(), 1u);
  EXPECT_EQ(file.aux[0].text(0, 14), "prog.cof");
  EXPECT_EQ(file.aux[0].u32at(14), 0u);

  const coffreader::Symbol& text = f.symbols[1];
  EXPECT_EQ(text.index, 2u);
  EXPECT_EQ(text.name, ".text");
  EXPECT_EQ(text.value, 0x1100u);
  EXPECT_EQ(text.section, 1);
  EXPECT_EQ(text.sclass, 3u);
  ASSERT_EQ(text.aux.size(), 1u);
  // The section's auxiliary entry repeats its size at offset 0 and its number of line entries at
  // offset 6.
  EXPECT_EQ(text.aux[0].u32at(0), 8u);
  EXPECT_EQ(text.aux[0].u16at(6), 0u);

  const coffreader::Symbol& bss = f.symbols[2];
  EXPECT_EQ(bss.index, 4u);
  EXPECT_EQ(bss.name, ".bss");
  EXPECT_EQ(bss.value, 0x60u);
  EXPECT_EQ(bss.section, 2);
  EXPECT_EQ(bss.sclass, 3u);
  ASSERT_EQ(bss.aux.size(), 1u);
  EXPECT_EQ(bss.aux[0].u32at(0), 0u);
  // No name here is longer than the 8 characters an entry holds itself, so the string table is
  // left out altogether.
  EXPECT_FALSE(f.has_string_table);
}

TEST_F(Coff, TextSpanRunsFromLowestUsedByteToHighestAtOrBelowFlashEnd) {
  // A used byte above flash_end does not extend the span. With flash_end 0xFFDF the range at
  // 0xFFE0 drops out and the size falls from 0x4000 to 0x100.
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> used;  // inclusive ranges
    uint32_t flash_end;
    uint32_t start, size;
  } cases[] = {
      {{{0xC000, 0xC0FF}, {0xFFE0, 0xFFFF}}, 0xFFFF, 0xC000, 0x4000},
      {{{0xC000, 0xC0FF}, {0xFFE0, 0xFFFF}}, 0xFFDF, 0xC000, 0x100},
      {{{0x1100, 0x1104}}, 0xFFFF, 0x1100, 8},
      {{{0x1100, 0x1100}}, 0xFFFF, 0x1100, 4},
      // Nothing at or below flash_end: an empty section at flash_start.
      {{{0xFFE0, 0xFFFF}}, 0xFFDF, 0x8000, 0},
      {{}, 0xFFFF, 0x8000, 0},
  };
  for (const Case& c : cases) {
    // Without a reset, bytes marked as used by the case before would widen the span of this one.
    link_reset_all();
    coff_state.coff_name = "prog.cof";
    create_memory_map(0xff, 0x10064);
    area_state.flash_start = 0x8000;
    area_state.flash_end = c.flash_end;
    // The ranges include hi. The 32-bit counter can step from 0xFFFF to 0x10000 and end the loop,
    // where a 16-bit one would wrap to 0 and go on.
    for (auto [lo, hi] : c.used)
      for (uint32_t a = lo; a <= hi; ++a) area_state.maps->used[a] = 1;
    coff_prepare();
    EXPECT_EQ(coff_state.text_size, c.size) << std::hex << c.flash_end;
    // An empty section is checked by its size alone.
    if (c.size) {
      EXPECT_EQ(coff_state.text_start, c.start);
    }
  }
}

TEST_F(Coff, SectionBytesMatchTheImage) {
  // 300 bytes end at 0xC12B, so both the gap and the stray byte at 0xC150 lie before the next used
  // byte at 0xC200. The span is 0x201 bytes, rounded up to 0x204.
  std::vector<uint8_t> code;
  for (int i = 0; i < 300; ++i) code.push_back(static_cast<uint8_t>(i * 7));
  put_bytes(0xC000, code);
  put_bytes(0xC200, {0xAA});             // a gap of unused bytes keeps the fill
  area_state.maps->data[0xC150] = 0x11;  // written but not used: still image bytes
  coff_prepare();
  const File& f = reread();
  ASSERT_EQ(f.text.size(), 0x204u);
  for (uint32_t i = 0; i < 0x204; ++i) ASSERT_EQ(f.text[i], area_state.maps->data[0xC000 + i]) << i;
}

TEST_F(Coff, LongNamesGoToTheStringTable) {
  coff_prepare();
  coff_symbol("abcdefgh", 'e', 0x200, "I", 2);    // 8 characters: inline
  coff_symbol("abcdefghij", 'e', 0x202, "I", 2);  // 10: string table
  const File& f = reread();
  ASSERT_TRUE(f.has_string_table);
  // The size includes its own 4-byte field: 4 + 10 characters + 1 terminating zero = 15.
  EXPECT_EQ(f.string_table_size, 15u);
  EXPECT_EQ(f.strings, std::vector<std::string>{"abcdefghij"});
  const coffreader::Symbol* inl = f.named("abcdefgh");
  const coffreader::Symbol* lng = f.named("abcdefghij");
  ASSERT_TRUE(inl && lng);
  EXPECT_FALSE(inl->long_name);
  EXPECT_TRUE(lng->long_name);
  EXPECT_EQ(lng->value, 0x202u);
}

TEST_F(Coff, LongFileNamesTakeOneAuxiliaryEntryPer14Characters) {
  // 27 characters need two entries, 14 and 13. The name is split without a terminator between the
  // parts, which is why the test joins them before comparing.
  coff_file_symbol("a_rather_long_source_name.c");  // 27 characters
  coff_file_symbol("b.c");
  const File& f = reread();
  const coffreader::Symbol* a = f.named(".file", 0);
  const coffreader::Symbol* b = f.named(".file", 1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->aux.size(), 2u);
  EXPECT_EQ(a->aux[0].text(0, 14) + a->aux[1].text(0, 14), "a_rather_long_source_name.c");
  EXPECT_EQ(a->value, b->index) << "each .file points at the next";
  EXPECT_EQ(b->value, f.named(".bss")->index);
}

// expected_type is the 16-bit type field of the symbol entry, and aux the number of auxiliary
// entries the type brings with it.
struct TypeCase {
  const char* type;
  uint32_t expected_type;
  size_t aux;
};

TEST_F(Coff, TypeMapperDerivationsAndBaseTypes) {
  // The low four bits hold the base type, and above them each derivation takes two bits: 1 for p,
  // 2 for f, 3 for A. The one nearest the base type is lowest: "A[4:2]pI" is 4 + (1 << 4) + (3 <<
  // 6) = 0xD4. A k leaves the type value as it is.
  const TypeCase cases[] = {
      {"C", 2, 0},      {"S", 3, 0},           {"I", 4, 0},
      {"L", 5, 0},      {"D", 6, 0},           {"X", 8, 0},
      {"c", 12, 0},     {"s", 13, 0},          {"i", 14, 0},
      {"l", 15, 0},     {"V", 12, 0},          {"pI", 0x14, 0},
      {"fI", 0x24, 0},  {"A[4:2]pI", 0xD4, 1}, {"A[20:10]c", 0x3C, 1},
      {"pkc", 0x1C, 0}, {"fkV", 0x2C, 0},      {"ppC", 0x52, 0},
      {"kI", 4, 0},
  };
  coff_prepare();
  std::vector<uint32_t> index;
  for (const TypeCase& c : cases) index.push_back(typed(c.type));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const CoffEntry& e = coff_state.symbols[index[i]];
    // In an 18-byte symbol entry the type stands at offset 14 and the count of auxiliary entries
    // at offset 17.
    EXPECT_EQ(coffreader::u16(e.bytes + 14), cases[i].expected_type) << cases[i].type;
    EXPECT_EQ(e.bytes[17], cases[i].aux) << cases[i].type;
  }
}

TEST_F(Coff, PointerWarningComesOncePerRun) {
  // The first pointer type sets off the warning, the second is silent, and a plain type has no
  // part in it.
  testing::internal::CaptureStderr();
  typed("pI");
  typed("ppc");
  typed("I");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: Dazuvi version below 4.06 does not support 'const' data type\n");
}

TEST_F(Coff, ArrayAuxiliaryEntryHoldsSizeDimensionsAndConstness) {
  // The first number in the brackets is the size and goes to offset 6; the dimensions follow from
  // offset 8, with 0 where there is none. Offset 16 tells constant elements (1) from others (2).
  uint32_t a = typed("A[20:10]c");
  uint32_t b = typed("A[24:2:3:2:1]kI");
  testing::internal::CaptureStderr();
  uint32_t c = typed("A[64:2:2:2:2:2]c");
  std::string err = testing::internal::GetCapturedStderr();
  const File& f = reread();

  const coffreader::Symbol* sa = f.at_index(a);
  ASSERT_TRUE(sa && sa->aux.size() == 1);
  EXPECT_EQ(sa->type, 0x3Cu);
  EXPECT_EQ(sa->aux[0].u16at(6), 20u);
  EXPECT_EQ(sa->aux[0].u16at(8), 10u);
  EXPECT_EQ(sa->aux[0].u16at(10), 0u);
  EXPECT_EQ(sa->aux[0].u16at(16), 2u);

  const coffreader::Symbol* sb = f.at_index(b);
  ASSERT_TRUE(sb && sb->aux.size() == 1);
  EXPECT_EQ(sb->aux[0].u16at(6), 24u);
  EXPECT_EQ(sb->aux[0].u16at(8), 2u);
  EXPECT_EQ(sb->aux[0].u16at(10), 3u);
  EXPECT_EQ(sb->aux[0].u16at(12), 2u);
  EXPECT_EQ(sb->aux[0].u16at(14), 1u);
  EXPECT_EQ(sb->aux[0].u16at(16), 1u) << "a k after ] marks constant elements";

  // Four dimensions are silent; the fifth is dropped with a warning.
  EXPECT_EQ(err,
            "warning: COFF debug format does not support more than 4 dimensions in array type\n");
  const coffreader::Symbol* sc = f.at_index(c);
  ASSERT_TRUE(sc && sc->aux.size() == 1);
  EXPECT_EQ(sc->type, 0x3Cu);
  // The fourth dimension takes the last place, at offset 14; the next two bytes already belong to
  // the constness mark, so a fifth has nowhere to go.
  EXPECT_EQ(sc->aux[0].u16at(14), 2u);
}

TEST_F(Coff, ConstDataMovesToTheCodeSectionAndBitFieldsChangeClassAndValue) {
  uint32_t k = typed("kI");
  uint32_t plain = typed("I");
  uint32_t local = static_cast<uint32_t>(coff_state.symbols.size());
  coff_symbol("x", 'l', 4, "kI", -1);
  // The value becomes a bit position: byte offset 2 times 8, plus the 3 that comes first in the
  // brackets, is 19.
  uint32_t bits = typed("F[3:2]", "b", 2);
  const File& f = reread();
  EXPECT_EQ(f.at_index(k)->section, 1);
  EXPECT_EQ(f.at_index(plain)->section, 2);
  EXPECT_EQ(f.at_index(local)->section, -1) << "only section 2 becomes 1";
  EXPECT_EQ(f.at_index(bits)->type, 14u);
  EXPECT_EQ(f.at_index(bits)->sclass, 18u);
  EXPECT_EQ(f.at_index(bits)->value, 2u * 8 + 3);
}

TEST_F(Coff, RegisterVariablesListTheirRegisters) {
  // The value lists one register per byte, counting up from 12 (0x0C) in the lowest byte.
  // Four-byte types fill all four places, two-byte types and pointers two, one-byte types one; a
  // place without a register holds 0xFF.
  struct {
    const char* type;
    uint32_t value;  // bytes lowest first
  } cases[] = {
      {"L", 0x0F0E0D0C}, {"l", 0x0F0E0D0C}, {"c", 0xFFFFFF0C},
      {"C", 0xFFFFFF0C}, {"I", 0xFFFF0D0C}, {"pc", 0xFFFF0D0C},
  };
  for (auto& c : cases) {
    uint32_t index = static_cast<uint32_t>(coff_state.symbols.size());
    coff_symbol("r", 'r', 12, c.type, -1);
    const CoffEntry& e = coff_state.symbols[index];
    EXPECT_EQ(coffreader::u32(e.bytes + 8), c.value) << c.type;
    EXPECT_EQ(e.bytes[16], 17u);
  }
}

TEST_F(Coff, MalformedTypeTextsFailTheConsistencyCheck) {
  // Each text breaks the type grammar at one point, and condition is the check expected to fail
  // there. Such a failure ends the link, which the test sees as LinkExit.
  struct {
    const char* type;
    const char* condition;
  } cases[] = {
      {"A20:10]c", "*p == '['"}, {"A[20]c", "*p == ':'"},  {"A[20:10c", "*p == ']'"},
      {"F[3]", "val == 2"},      {"F[3:]", "val == 2"},    {"F[3:2", "*p == ']'"},
      {"Ix", "*p == 0"},         {"S[point", "*p == ']'"}, {"Q", "tymapper[i]"},
      {"", "tymapper[i]"},       {"-", "tymapper[i]"},     {"pkQ", "tymapper[i]"},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(typed(c.type), LinkExit) << c.type;
    std::string err = testing::internal::GetCapturedStderr();
    // Matches the condition and the start of the place, but not the line number after "coff(",
    // which moves with each edit of the writer.
    EXPECT_NE(err.find(std::string(c.condition) + " at coff("), std::string::npos)
        << c.type << ": " << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(typed("kQ"), LinkExit);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 asks whether the text begins this way. The k has already been consumed,
  // so the message shows only the Q that has no mapping.
  EXPECT_EQ(err.rfind("type == Q\n!X ", 0), 0u) << err;
}

TEST_F(Coff, FunctionsBlocksAndLinesLinkUp) {
  put_bytes(0x1100, std::vector<uint8_t>(16, 0x43));
  model_state.settings.debug_level = 1;
  coff_prepare();
  ASSERT_EQ(coff_state.text_size, 16u);
  coff_file_symbol("main.c");
  // coff_function writes a line entry of its own besides those from coff_line: line number 0, with
  // the function's symbol index in place of an address. _main therefore owns entries 0 to 2 and
  // _helper_function entries 3 and 4.
  coff_function("_main", 5, 0x1100, "fI", 10);
  coff_block('{', 5, 0x1100);
  coff_line(1, 0x1100);
  coff_line(2, 0x1104);
  coff_block('}', 6, 0x1108);
  coff_function_end(6);
  coff_function("_helper_function", 8, 0x110A, "fV", 4);
  coff_line(1, 0x110A);
  coff_function_end(8);
  const File& f = reread();

  const coffreader::Symbol* main = f.named("_main");
  const coffreader::Symbol* helper = f.named("_helper_function");
  ASSERT_TRUE(main && helper);
  EXPECT_EQ(main->value, 0x1100u);
  EXPECT_EQ(main->section, 1);
  EXPECT_EQ(main->sclass, 2u);
  EXPECT_EQ(main->type, 0x24u);
  ASSERT_EQ(main->aux.size(), 1u);
  EXPECT_EQ(main->aux[0].u32at(4), 10u);
  EXPECT_EQ(main->aux[0].u32at(8), 128u + 16u) << "file offset of its line entry";
  // Functions are chained by symbol index through this field, and 0 marks the last one.
  EXPECT_EQ(main->aux[0].u32at(12), helper->index);
  // Three entries of 6 bytes for _main come before it.
  EXPECT_EQ(helper->aux[0].u32at(8), 128u + 16u + 6u * 3);
  EXPECT_EQ(helper->aux[0].u32at(12), 0u);
  EXPECT_TRUE(helper->long_name);

  // .bf right after the function; .bb/.eb/.ef carry their lines.
  const coffreader::Symbol* bf = f.at_index(main->index + 2);
  ASSERT_TRUE(bf);
  EXPECT_EQ(bf->name, ".bf");
  EXPECT_EQ(bf->value, 0x1100u);
  EXPECT_EQ(bf->sclass, 101u);
  EXPECT_EQ(bf->aux[0].u16at(4), 5u);
  const coffreader::Symbol* bb = f.named(".bb");
  const coffreader::Symbol* eb = f.named(".eb");
  const coffreader::Symbol* ef = f.named(".ef");
  ASSERT_TRUE(bb && eb && ef);
  EXPECT_EQ(bb->sclass, 100u);
  EXPECT_EQ(bb->aux[0].u16at(4), 5u);
  EXPECT_EQ(eb->value, 0x1108u);
  EXPECT_EQ(eb->aux[0].u16at(4), 6u);
  EXPECT_EQ(ef->value, 0u);
  EXPECT_EQ(ef->sclass, 101u);
  EXPECT_EQ(ef->aux[0].u16at(4), 6u);

  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_EQ(f.lines[0].address, main->index);
  EXPECT_EQ(f.lines[0].line, 0u);
  EXPECT_EQ(f.lines[1].address, 0x1100u);
  EXPECT_EQ(f.lines[1].line, 1u);
  EXPECT_EQ(f.lines[2].address, 0x1104u);
  EXPECT_EQ(f.lines[2].line, 2u);
  EXPECT_EQ(f.lines[3].address, helper->index);
  EXPECT_EQ(f.lines[4].address, 0x110Au);
  EXPECT_EQ(f.sections[0].nlnno, 5u);
  // Headers, 16 bytes of text and five line entries of 6 bytes come before the symbol table.
  EXPECT_EQ(f.symptr, 128u + 16u + 30u);
  EXPECT_EQ(f.named(".text")->aux[0].u16at(6), 5u);
  EXPECT_EQ(f.named(".file")->value, f.named(".bss")->index);
}

TEST_F(Coff, StructuresWriteTagMembersAndEnd) {
  DebugStruct point;
  point.is_struct = true;
  // The text starts with the size in bytes, followed by the tag. A field's text is offset, name
  // and type.
  point.text = "4 point";
  point.tag = "point";
  DebugField fx{nullptr, "0 x I"}, fy{nullptr, "2 y I"};
  point.fields = &fx;
  fx.next = &fy;
  DebugStruct anon;
  anon.is_struct = false;
  anon.text = "2 .1";
  anon.tag = ".1";
  DebugField fa{nullptr, "0 a c"}, fb{nullptr, "0 flags F[4:3]"};
  anon.fields = &fa;
  fa.next = &fb;
  point.next = &anon;

  // Makes the list starting at point known, so that S[point] and S[.1] below can find their tags.
  coff_set_struct_scope(0, &point);
  coff_struct(&point);
  coff_struct(&anon);
  uint32_t user = typed("S[point]", "origin");
  uint32_t user2 = typed("pS[.1]", "u");
  const File& f = reread();

  EXPECT_EQ(f.opt_flags, 2u);
  const coffreader::Symbol* tag = f.named("point");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->sclass, 10u);
  EXPECT_EQ(tag->section, 0);
  EXPECT_EQ(tag->value, 0u);
  EXPECT_EQ(tag->aux[0].u16at(6), 4u);
  // coff_struct notes the index of the tag entry in the record, and symbols of that type refer to
  // the tag by this index.
  EXPECT_EQ(point.coff_index, static_cast<int32_t>(tag->index));
  // The tag has one auxiliary entry and plain fields have none, so x, y and the end entry follow
  // at 2, 3 and 4.
  const coffreader::Symbol* x = f.at_index(tag->index + 2);
  const coffreader::Symbol* y = f.at_index(tag->index + 3);
  const coffreader::Symbol* eos = f.at_index(tag->index + 4);
  ASSERT_TRUE(x && y && eos);
  EXPECT_EQ(x->name, "x");
  EXPECT_EQ(x->sclass, 8u);
  EXPECT_EQ(x->type, 4u);
  EXPECT_EQ(y->value, 2u);
  EXPECT_EQ(eos->name, "");
  EXPECT_EQ(eos->sclass, 102u);
  EXPECT_EQ(eos->value, 4u);
  EXPECT_EQ(eos->aux[0].u32at(0), tag->index);
  EXPECT_EQ(eos->aux[0].u16at(6), 4u);
  // Points past the whole structure: the end entry and its auxiliary entry take two places.
  EXPECT_EQ(tag->aux[0].u32at(12), eos->index + 2);

  // The unnamed union's tag ".1" appears in the file as ".1fake".
  const coffreader::Symbol* u = f.named(".1fake");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->sclass, 12u);
  const coffreader::Symbol* a = f.at_index(u->index + 2);
  const coffreader::Symbol* flags = f.at_index(u->index + 3);
  EXPECT_EQ(a->sclass, 11u);
  EXPECT_EQ(flags->sclass, 18u);
  // A bit field at byte 0, bit 4: 0 * 8 + 4.
  EXPECT_EQ(flags->value, 4u);
  EXPECT_EQ(flags->type, 14u);

  EXPECT_EQ(f.at_index(user)->type, 8u);
  EXPECT_EQ(f.at_index(user)->aux[0].u32at(0), tag->index);
  EXPECT_EQ(f.at_index(user2)->type, 0x18u);
  EXPECT_EQ(f.at_index(user2)->aux[0].u32at(0), u->index);
}

TEST_F(Coff, UnresolvedTagsAreBackpatchedOrReportedAtTheEnd) {
  DebugStruct later;
  later.text = "6 later";
  later.tag = "later";
  // Neither tag is known yet, so each use leaves a pair in the backpatch table to be filled in
  // later.
  uint32_t early = typed("S[later]", "early");
  uint32_t lost = typed("S[nowhere]", "lost");
  coff_resolve_tags(false);
  EXPECT_EQ(coff_state.backpatch.size(), 2u);
  coff_set_struct_scope(0, &later);
  coff_struct(&later);
  coff_resolve_tags(false);
  // Resolving closes the first pair, but the table keeps its length because the pair behind it is
  // still open.
  ASSERT_EQ(coff_state.backpatch.size(), 2u) << "kept up to the last open pair";
  EXPECT_FALSE(coff_state.backpatch[0].open);
  testing::internal::CaptureStdout();
  // The final pass reports what is still open and empties the table. The index it prints is that
  // of the auxiliary entry, one after the symbol.
  coff_resolve_tags(true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "warning: COFF no struct tag 'nowhere' found for symbol index " +
                     std::to_string(lost + 1) + "\n");
  EXPECT_TRUE(coff_state.backpatch.empty());
  const File& f = reread();
  EXPECT_EQ(f.at_index(early)->aux[0].u32at(0), static_cast<uint32_t>(later.coff_index));
  // A tag that was not found leaves 0 in the field.
  EXPECT_EQ(f.at_index(lost)->aux[0].u32at(0), 0u);
}

TEST_F(Coff, BackpatchTableHolds2048Pairs) {
  for (int i = 0; i < 2048; ++i) typed("S[missing]");
  testing::internal::CaptureStderr();
  // The 2049th pair is dropped with a warning; the link goes on.
  typed("S[missing]");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: internal error - COFF backpatch table overflowed\n");
  EXPECT_EQ(coff_state.backpatch.size(), 2048u);
}

TEST_F(Coff, TimeStampComesFromSourceDateEpochWhenItIsANumber) {
  setenv("SOURCE_DATE_EPOCH", "12345", 1);
  EXPECT_EQ(coff_time_stamp(), 12345u);
  // Text that is not wholly a number counts as unset, and so does a negative one; the current time
  // is used instead.
  for (const char* bad : {"", "12x", "-5", "abc"}) {
    setenv("SOURCE_DATE_EPOCH", bad, 1);
    // Read before the call, so the stamp cannot be earlier even if the second changes in between.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_GE(coff_time_stamp(), before) << bad;
  }
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_GT(coff_time_stamp(), 1600000000u);
}

TEST_F(Coff, TablesGrowPastTheirFirstCapacity) {
  put_bytes(0x1100, {0, 1});
  model_state.settings.debug_level = 1;
  coff_prepare();
  coff_file_symbol("big.c");
  // Each function adds four line entries, its own and three from coff_line, and a name too long to
  // stay inline.
  for (int i = 0; i < 700; ++i) {
    std::string name = "_function_number_" + std::to_string(i);
    coff_function(name, 1, 0x1100, "fI", 2);
    for (int l = 1; l <= 3; ++l) coff_line(l, 0x1100);
    coff_function_end(3);
  }
  const File& f = reread();
  EXPECT_EQ(f.lines.size(), 700u * 4);
  EXPECT_EQ(f.strings.size(), 700u);
  const coffreader::Symbol* last = f.named("_function_number_699");
  ASSERT_TRUE(last);
  // Turns the file offset back into an entry number by taking off the headers and the text (2
  // bytes rounded up to 4), then dividing by the 6 bytes of an entry. For the last function that
  // is 699 * 4 = 2796.
  uint32_t position = (last->aux[0].u32at(8) - 128 - 4) / 6;
  ASSERT_LT(position, f.lines.size());
  EXPECT_EQ(f.lines[position].address, last->index);
  EXPECT_EQ(f.lines[position].line, 0u);
}

}  // namespace

namespace {

// The section header counts line entries in 16 bits: the table stops at
// 65535 entries with one warning instead of writing a count that wrapped.
TEST_F(Coff, LineTableStopsAtTheLargestCountTheHeaderHolds) {
  put_bytes(0x1100, {0, 1});
  model_state.settings.debug_level = 1;
  coff_prepare();
  coff_function("_f", 1, 0x1100, "fV", 2);
  testing::internal::CaptureStderr();
  // _f already holds one entry, so 65534 of these calls still fit and the other 4466 are dropped
  // under a single warning.
  for (int i = 0; i < 70000; ++i) coff_line(1 + i % 100, 0x1100);
  coff_function("_g", 1, 0x1100, "fV", 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "!W COFF line number table full (65535 entries): further line numbers dropped\n");
  const File& f = reread();
  EXPECT_EQ(f.sections[0].nlnno, 65535u);
  EXPECT_EQ(f.lines.size(), 65535u);
  // With the table full, _g gets no entry, and 0 says so instead of an offset that would lead into
  // the lines of _f.
  EXPECT_EQ(f.named("_g")->aux[0].u32at(8), 0u) << "no line entry of its own";
  EXPECT_EQ(f.symptr, 128u + 4u + 6u * 65535u);
}

}  // namespace
