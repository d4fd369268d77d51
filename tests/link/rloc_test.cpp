// Relocation of text records into the image, the paging check, and the
// refusal of malformed records.
#include <gtest/gtest.h>

#include <cstring>

#include "coreb_harness.h"

namespace {

class RlocTest : public testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }
  void TearDown() override { link_reset_all(); }

  // Links the lines with the base definitions; the image is then read back.
  static Outcome run(const std::vector<std::string>& lines,
                     const std::vector<std::string>& defs = {"text:0x1100"}) {
    return capture([&] {
      for (const std::string& d : defs) define_base(d.c_str(), false);
      link_lines(lines);
    });
  }

  // The image from addr on, "--" for bytes nothing wrote.
  static std::string image(uint32_t addr, int n) {
    const MemoryMap* m = find_memory_map(0);
    std::string out;
    for (int k = 0; k < n; ++k) {
      char buf[4];
      if (m->used[addr + k])
        std::snprintf(buf, sizeof buf, "%02X", m->data[addr + k]);
      else
        std::snprintf(buf, sizeof buf, "--");
      if (k) out += ' ';
      out += buf;
    }
    return out;
  }

  static int used_bytes() {
    const MemoryMap* m = find_memory_map(0);
    int n = 0;
    for (uint8_t u : m->used) n += u;
    return n;
  }
};

// A module "mod" with a text segment at 0x1100 (24 bytes, so a second module
// would follow at 0x1118) and symbols: 0 = "target" (defined at text+0x10), area 1 = bss,
// 1 = "ext" (absolute 0x1234).
std::vector<std::string> module(const char* order, std::vector<std::string> records) {
  std::vector<std::string> lines = {order, "H 2 areas 2 global symbols", "M mod",
                                    "A text size 18 flags 0", "S target Def0010",
                                    "A bss size 4 flags 20", "S ext Equ1234"};
  lines.insert(lines.end(), records.begin(), records.end());
  return lines;
}

TEST_F(RlocTest, RecordAddressIsRelativeToItsSegment) {
  Outcome o = run(module("XH", {"T 00 10 12 34", "R 00 00 00 00"}));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x110f, 4), "-- 12 34 --");

  link_reset_all();
  // Low byte first: 00 10 is the address 0x1000.
  o = run(module("XL", {"T 00 10 12 34", "R 00 00 00 00"}));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x2100, 2), "12 34");
  EXPECT_EQ(used_bytes(), 2);
}

TEST_F(RlocTest, WordFieldsInBothByteOrders) {
  struct Case {
    const char* order;  // radix and byte order of the records
    const char* text;
    const char* reloc;
    const char* bytes;  // at 0x1100
  } cases[] = {
      // Area 0 (text at 0x1100) added to the word 0x0002.
      {"XH", "T 00 00 00 02", "R 00 00 00 00 00 02 00 00", "11 02"},
      {"XL", "T 00 00 02 00", "R 00 00 00 00 00 02 00 00", "02 11"},
      // Area 1: bss follows text at 0x1118.
      {"XL", "T 00 00 00 00", "R 00 00 00 00 00 02 01 00", "18 11"},
      // Symbol 0 (0x1110) plus the addend 0x0100; symbol 1 absolute.
      {"XH", "T 00 00 01 00 00 00", "R 00 00 00 00 02 02 00 00 02 04 00 01", "12 10 12 34"},
      {"XL", "T 00 00 00 01 00 00", "R 00 00 00 00 02 02 00 00 02 04 01 00", "10 12 34 12"},
      // PC-relative word at 0x1102: target 0x1110 - (0x1102 + 2) + addend 2.
      {"XL", "T 00 00 AA BB 02 00", "R 00 00 00 00 06 04 00 00", "AA BB 0E 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " " + c.text + " / " + c.reloc);
    link_reset_all();
    Outcome o = run(module(c.order, {c.text, c.reloc}));
    EXPECT_EQ(o.err, "");
    int n = static_cast<int>((std::strlen(c.bytes) + 1) / 3);
    EXPECT_EQ(image(0x1100, n), c.bytes);
    EXPECT_EQ(used_bytes(), n);
  }
}

TEST_F(RlocTest, ByteFieldsDropAValueAndCloseUp) {
  struct Case {
    const char* order;
    const char* reloc;
    const char* bytes;  // at 0x1100
  } cases[] = {
      // Low byte of symbol 1 (0x1234): the dropped value makes the record a
      // byte shorter; what follows moves down.
      {"XH", "R 00 00 00 00 0B 02 00 01", "34 77 --"},
      {"XL", "R 00 00 00 00 0B 02 01 00", "34 77 --"},
      // High byte.
      {"XH", "R 00 00 00 00 4B 02 00 01", "12 77 --"},
      // A PC-relative word behind a byte field: its address is pc + 1, so
      // 0x1110 - (0x1101 + 2) + 0 = 0x000D.
      {"XL", "R 00 00 00 00 0B 02 01 00 06 04 00 00", "34 0D 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " " + c.reloc);
    link_reset_all();
    Outcome o = run(module(c.order, {std::string("T 00 00 00 00 ") +
                                         (std::strstr(c.reloc, " 06 04 ") ? "00 00" : "77"),
                                     c.reloc}));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(image(0x1100, 3), c.bytes);
  }
}

TEST_F(RlocTest, JumpFields) {
  struct Case {
    const char* text;   // the jump word at 0x1100, low byte first always
    const char* order;
    const char* bytes;
    const char* err;
  } cases[] = {
      // jmp to target (0x1110) with the assembler's byte addend 2:
      // (2 + 0x10 - 4) / 2 = 7 words, and 0x1100 + 2 + 14 = 0x1110.
      {"T 00 00 02 3C", "XL", "07 3C", ""},
      {"T 00 00 02 3C", "XH", "07 3C", ""},
      // Offset bits 0: (0x10 - 4) / 2 = 6.
      {"T 00 00 00 20", "XL", "06 20", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.order) + " " + c.text);
    link_reset_all();
    // Item: mode 0x82 (jump, symbol), index 2, symbol 0 in record order.
    Outcome o = run(module(c.order, {c.text, "R 00 00 00 00 82 02 00 00"}));
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(image(0x1100, 2), c.bytes);
  }
}

// A jump whose mode also carries the byte-field bits is a jump: it drops no
// value, so the record keeps its length (later fields are still placed as
// behind a byte field).
TEST_F(RlocTest, AJumpWithTheByteBitsDropsNoValue) {
  Outcome o = run(module("XL", {"T 00 00 02 3C 77", "R 00 00 00 00 89 02 00 00"}));
  EXPECT_EQ(o.err, "");
  // (2 + 0x1100 - 0x1100 - 4) / 2 = -1 words.
  EXPECT_EQ(image(0x1100, 4), "FF 3F 77 --");
}

TEST_F(RlocTest, JumpRangeIsTenBits) {
  // Targets 0x100 and 0x404 bytes ahead of the jump at 0x1100.
  auto lines = [](const char* value) {
    return std::vector<std::string>{"XL", "H 1 areas 1 global symbols", "M mod",
                                    "A text size 2 flags 0", std::string("S far Equ") + value,
                                    "T 00 00 00 3C", "R 00 00 00 00 82 02 00 00"};
  };
  Outcome o = run(lines("1200"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x1100, 2), "7E 3C");  // (0x100 - 4) / 2 = 126
  link_reset_all();
  o = run(lines("1504"));
  EXPECT_EQ(o.err, "!ERROR PC relative offset larger than 10 bits to 'far'\n");
  EXPECT_EQ(image(0x1100, 2), "00 3E");  // 512 keeps its low 10 bits
  // Backwards the limit is -512 words.
  link_reset_all();
  o = run(lines("0D04"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x1100, 2), "00 3E");  // (0x0D04 - 0x1100 - 4) / 2 = -512
  link_reset_all();
  o = run(lines("0D02"));
  EXPECT_EQ(o.err, "!ERROR PC relative offset larger than 10 bits to 'far'\n");
}

TEST_F(RlocTest, IndexErrorsAbandonTheRecord) {
  struct Case {
    const char* reloc;
    const char* err;
  } cases[] = {
      {"R 00 00 00 02", "!ERROR R area error\n"},
      {"R 00 00 00 00 02 02 00 02", "!ERROR R symbol error\n"},
      {"R 00 00 00 00 00 02 00 02", "!ERROR R area error\n"},
      {"R 00 00 00 00 00 05 00 00",
       "!ERROR 'R' record: field at index 5 lies outside the text record of 6 values\n"},
      {"R 00 00 00 00 00 0F 00 00",
       "!ERROR 'R' record: field at index 15 lies outside the text record of 6 values\n"},
      {"R 00 00 00 00 00 02 00 00 00 03 00 00",
       "!ERROR 'R' record: field at index 3 overlaps the address or the field before it\n"},
      {"R 00 00 00 00 00 01 00 00",
       "!ERROR 'R' record: field at index 1 overlaps the address or the field before it\n"},
      {"R 00 00 00 00 00 02 00", "!ERROR 'R' record: missing number\n"},
      {"R 00 00 00 00 00 02 00 0G", "!ERROR 'R' record: '0G' is not a number of radix 16\n"},
      {"R 00 00 00 00 00 02 00 100", "!ERROR 'R' record: value 0x100 does not fit a byte\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reloc);
    link_reset_all();
    Outcome o = run(module("XH", {"T 00 00 01 02 03 04", c.reloc}));
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(used_bytes(), 0);
  }
}

TEST_F(RlocTest, InputErrorIsCountedAndTheRecordWritten) {
  Outcome o = run(module("XH", {"T 00 00 01 02", "R 01 00 00 00"}));
  EXPECT_EQ(o.err, "!ERROR R input error\n");
  EXPECT_EQ(image(0x1100, 2), "01 02");
}

TEST_F(RlocTest, UnfilledEntriesBelowTheAnnouncedCount) {
  // The header announces many areas and symbols, the module fills one each.
  std::vector<std::string> lines = {"XH", "H 10 areas 10 global symbols", "A text size 4 flags 0",
                                    "S one Def0000", "T 00 00 00 00"};
  for (const char* r : {"R 00 00 00 05", "R 00 00 00 00 02 02 00 07"}) {
    SCOPED_TRACE(r);
    link_reset_all();
    auto l = lines;
    l.push_back(r);
    Outcome o = run(l);
    EXPECT_EQ(o.err, std::strstr(r, "02 02") ? "!ERROR R symbol error\n" : "!ERROR R area error\n");
    EXPECT_EQ(used_bytes(), 0);
  }
}

TEST_F(RlocTest, MalformedTextRecordsAreNotWritten) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"T 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
       "!ERROR 'T' record holds more than 16 values\n"},
      {"T 00 00 01 XY 03", "!ERROR 'T' record: 'XY' is not a number of radix 16\n"},
      {"T 00 00 01 1FF", "!ERROR 'T' record: value 0x1ff does not fit a byte\n"},
      {"T 00", "!ERROR 'T' record without its address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    link_reset_all();
    // The relocation record that belongs to the refused text says nothing.
    Outcome o = run(module("XH", {c.text, "R 00 00 00 00"}));
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(used_bytes(), 0);
  }
  // Sixteen values are fine.
  link_reset_all();
  Outcome o = run(module("XH", {"T 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
                                "R 00 00 00 00 ; the whole record"}));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(used_bytes(), 14);
}

// Fields as the assembler writes them (" HH") take a quick path; every
// other spelling of a field, at any place in the record, reads the same as
// before, and a bad field behind quick ones gets the usual message.
TEST_F(RlocTest, FieldsOfEveryFormReadAlike) {
  struct Case {
    const char* order;  // radix and byte order of the records
    const char* text;
    const char* reloc;
    const char* err;
    const char* bytes;  // at 0x1100
  } cases[] = {
      {"XH", "T 00 00 12 34 56", "R 00 00 00 00", "", "12 34 56"},
      {"XH", "T 00 00 12\t34  56 ", "R 00 00 00 00", "", "12 34 56"},
      {"XH", "T\t00 00 12 34 5", "R 00 00 00 00", "", "12 34 05"},
      {"XH", "T 00 00 12 034 56;c", "R 00 00 00 00;c", "", "12 34 56"},
      {"XH", "T 00 00 ab cd", "R\t00  00 00 00 ", "", "AB CD"},
      {"XH", "T 00 00 12 34 0", "R 00 00 00 00", "", "12 34 00"},
      {"XH", "T 00 00 12 3G 56", "R 00 00 00 00",
       "!ERROR 'T' record: '3G' is not a number of radix 16\n", "-- -- --"},
      {"XH", "T 00 00 12 34 5;", "R 00 00 00 0G",
       "!ERROR 'R' record: '0G' is not a number of radix 16\n", "-- -- --"},
      {"XH", "T 00 00 00 00", "R 00 00 00 00 02 02 00 01", "", "12 34"},
      {"XH", "T 00 00 00 00", "R 00 00 00 00 02\t02 00 01", "", "12 34"},
      {"XH", "T 00 00 00 00", "R 00 00 00 00 02 02 00 001;", "", "12 34"},
      {"XH", "T 00 00 00 00", "R 00 00 00 00 02 02 00 1G",
       "!ERROR 'R' record: '1G' is not a number of radix 16\n", "-- --"},
      {"XH", "T 00 00 12 34 156", "R 00 00 00 00",
       "!ERROR 'T' record: value 0x156 does not fit a byte\n", "-- -- --"},
      {"DH", "T 00 00 12 34 99", "R 00 00 00 00", "", "0C 22 63"},
      {"DH", "T 00 00 12 3A 99", "R 00 00 00 00",
       "!ERROR 'T' record: '3A' is not a number of radix 10\n", "-- -- --"},
      {"QH", "T 00 00 12 34 77", "R 00 00 00 00", "", "0A 1C 3F"},
      {"QH", "T 00 00 12 38", "R 00 00 00 00",
       "!ERROR 'T' record: '38' is not a number of radix 8\n", "-- --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    link_reset_all();
    // The module's own records are hexadecimal; the radix changes after them.
    Outcome o = run(module("XH", {c.order, c.text, c.reloc}));
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(image(0x1100, static_cast<int>((std::strlen(c.bytes) + 1) / 3)), c.bytes);
  }
}

// A record with a field in every word of a full text record: its items are
// read in groups, and one of another spelling or a bad one in the later
// groups reads as it would anywhere.
TEST_F(RlocTest, ManyFieldsInOneRecord) {
  const std::string text = "T 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const std::string items = "R 00 00 00 00 02 02 00 01 02 04 00 01 02 06 00 01 02 08 00 01";
  const char* all = "12 34 12 34 12 34 12 34 12 34 12 34 12 34";
  struct Case {
    std::string reloc;
    const char* err;
    const char* bytes;  // at 0x1100
  } cases[] = {
      {items + " 02 0A 00 01 02 0C 00 01 02 0E 00 01", "", all},
      {items + " 02 0A 00 01 02\t0C 00 01 02 0E 00 01", "", all},
      {items + " 02 0A 00 01 02 0C 00 01 02 0E 00 001 ; seven", "", all},
      {items + " 02 0A 00 01 02 0C 00 01 02 0E 00 1G",
       "!ERROR 'R' record: '1G' is not a number of radix 16\n",
       "-- -- -- -- -- -- -- -- -- -- -- -- -- --"},
      {items + " 02 0A 00 01 02 0C 00 01 02 10 00 01",
       "!ERROR 'R' record: field at index 16 lies outside the text record of 16 values\n",
       "-- -- -- -- -- -- -- -- -- -- -- -- -- --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reloc);
    link_reset_all();
    Outcome o = run(module("XH", {text, c.reloc}));
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(image(0x1100, 14), c.bytes);
  }
}

// Read from a file, where the text's bytes are known to go on, the plain
// fields are read four at a time; fed alone, one by one.  Either way a
// record reads the same, whatever field of another spelling or a bad one
// it holds where, and whether more lines follow it in the file or not.
TEST_F(RlocTest, RecordsReadFromAFileReadAsFedAlone) {
  const std::string plain[] = {"00", "00", "12", "34", "56", "78", "9A", "bc",
                               "DE", "f0", "01", "23", "45", "67", "89", "AB"};
  std::vector<std::pair<std::string, std::string>> records;  // text, relocation
  for (int at = 0; at <= 16; ++at)
    for (const char* other : {"3G", "034", "1", "\t12", "12;", "1:", "\x80" "0", "0\x80", "zz"}) {
      // The field at `at` of a full text record (or a seventeenth one)...
      std::string text = "T";
      for (int k = 0; k < 16; ++k) text += " " + (k == at ? std::string(other) : plain[k]);
      if (at == 16) text += std::string(" ") + other;
      records.push_back({text, "R 00 00 00 00 02 04 00 00"});
      // ... and the last field of one of the five items of a relocation record.
      std::string items = "R 00 00 00 00";
      for (int k = 0; k < 4; ++k) {
        items += std::string(" 02 0") + "468A"[k] + " 00 ";
        items += k == at / 4 ? std::string(other) : std::string("00");
      }
      records.push_back({"T 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", items});
    }
  ScratchDir dir;
  for (const auto& [text, reloc] : records)
    for (bool last : {false, true}) {
      SCOPED_TRACE(text + " / " + reloc + (last ? " (last lines)" : ""));
      std::vector<std::string> lines = module("XH", {text, reloc});
      if (!last) lines.push_back("T 00 10 55");
      link_reset_all();
      const Outcome fed = run(lines);
      const std::string fed_image = image(0x1100, 24);
      std::string file;
      for (const std::string& line : lines) file += line + "\n";
      dir.write("mod.o", file);
      LinkOptions options;
      options.base_defs = {"text:0x1100"};
      const LinkResult read = link_files(dir, {"mod.o"}, options);
      // The messages of a file name it and the line: "!E mod.o(8): ..."
      // for "!ERROR ...".  The records' own words are the same.
      std::string named;
      for (size_t at = 0; at < read.outcome.err.size();) {
        size_t end = read.outcome.err.find('\n', at);
        if (end == std::string::npos) end = read.outcome.err.size() - 1;
        std::string line = read.outcome.err.substr(at, end + 1 - at);
        const size_t place = line.find("): ");
        if (line.rfind("!E ", 0) == 0 && place != std::string::npos)
          line = "!ERROR " + line.substr(place + 3);
        named += line;
        at = end + 1;
      }
      EXPECT_EQ(named, fed.err);
      EXPECT_EQ(image(0x1100, 24), fed_image);
    }
}

TEST_F(RlocTest, EachTextRecordIsRelocatedOnce) {
  Outcome o = run(module("XH", {"R 00 00 00 00", "T 00 00 00 02", "R 00 00 00 00 00 02 00 00",
                                "R 00 00 00 00 00 02 00 00"}));
  EXPECT_EQ(o.err,
            "!ERROR 'R' record without a text record before it\n"
            "!ERROR 'R' record without a text record before it\n");
  EXPECT_EQ(image(0x1100, 2), "11 02");
  // A new module does not inherit the previous module's text record.
  link_reset_all();
  auto lines = module("XH", {"T 00 00 00 02"});
  lines.insert(lines.end(), {"H 1 areas 0 global symbols", "A text size 2 flags 0",
                             "R 00 00 00 00"});
  o = run(lines);
  EXPECT_EQ(o.err, "!ERROR 'R' record without a text record before it\n");
}

TEST_F(RlocTest, OverlappingFlashBytes) {
  auto two = [](const char* second_byte) {
    return std::vector<std::string>{
        "XH", "H 1 areas 0 global symbols", "A lit size 0 flags 0",
        "H 1 areas 0 global symbols", "M one", "A abs size 0 flags C", "T 11 00 AA BB",
        "R 00 00 00 00", "H 1 areas 0 global symbols", "M two", "A abs size 0 flags C",
        std::string("T 11 01 ") + second_byte, "R 00 00 00 00"};
  };
  Outcome o = run(two("CC"), {});
  EXPECT_EQ(o.err, "!ERROR Code address 0x1101 already contains a value\n");
  EXPECT_EQ(image(0x1100, 2), "AA CC");
  link_reset_all();
  o = run(two("BB"), {});
  EXPECT_EQ(o.err, "");
  // Below the flash range, the last write wins in silence.
  link_reset_all();
  o = run(two("CC"), {"lit:0x8000.0xffdf"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x1100, 2), "AA CC");
}

TEST_F(RlocTest, FlashEndItselfIsChecked) {
  std::vector<std::string> lines = {"XH",           "H 2 areas 0 global symbols",
                                    "A lit size 0 flags 0", "A abs size 0 flags C",
                                    "T FF DF 11",   "R 00 00 00 01",
                                    "T FF DF 22",   "R 00 00 00 01"};
  Outcome o = run(lines, {"lit:0xc000.0xffdf"});
  EXPECT_EQ(o.err, "!ERROR Code address 0xffdf already contains a value\n");
}

TEST_F(RlocTest, RecordsBeyondTheImageAreInputErrors) {
  // text from 0xff00 on; the second segment lands at 0x10000, beyond the
  // 0x10064-byte image the driver makes without the compressor.
  std::vector<std::string> lines = {"XH",
                                    "H 1 areas 0 global symbols",
                                    "A text size F0 flags 0",
                                    "H 1 areas 0 global symbols",
                                    "A text size 80 flags 0",
                                    "T 00 62 01 02 03 04",
                                    "R 00 00 00 00",
                                    "T 00 10 01 02",
                                    "R 00 00 00 00"};
  Outcome o = run(lines, {"text:0xff00.0x1ffff"});
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.err,
            "!ERROR addr 0x10062 rtcnt 6 MAX 0X10064: the record lies beyond the image of target "
            "memory\n");
  // The record that fits is written at its full address, not at 0x0010.
  EXPECT_EQ(image(0x10010, 2), "01 02");
  EXPECT_EQ(image(0x0010, 2), "-- --");
}

TEST_F(RlocTest, CodeAboveSixtyFourKilobytesKeepsItsAddress) {
  // With the compressor, lit may reach beyond 0xffff before compression.
  model_state.settings.compress = true;
  std::vector<std::string> lines = {"XH", "H 1 areas 0 global symbols", "A lit size 10 flags 0",
                                    "T 00 02 AB", "R 00 00 00 00"};
  Outcome o = run(lines, {"lit:0xfff0.0xfffe"});
  EXPECT_EQ(o.err, "");
  // lit's range became [0xfff0, 0x17fff]; the one segment fits the first node.
  EXPECT_EQ(image(0xfff2, 1), "AB");
  link_reset_all();
  model_state.settings.compress = true;
  lines = {"XH", "H 1 areas 0 global symbols", "A lit size 20 flags 0", "T 00 02 AB",
           "R 00 00 00 00"};
  o = run(lines, {"lit:0xfff0.0xfffe"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(image(0x10002, 1), "AB");
  EXPECT_EQ(image(0x0002, 1), "--");
}

TEST_F(RlocTest, PagingRecords) {
  auto lines = [](const char* page_text) {
    return std::vector<std::string>{
        "XH",           "H 2 areas 0 global symbols", "M pmod", "A text size 2 flags 0",
        "A zp size 10 flags 10", page_text, "P 00 00 00 01"};
  };
  // Values: address, area index 1, page value.
  Outcome o = run(lines("T 00 00 00 01 02 00"), {"zp:0x0200"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rloc_state.current_area, find_area("zp"));
  EXPECT_EQ(rloc_state.current_page, 0x200u);
  EXPECT_EQ(used_bytes(), 0);

  link_reset_all();
  o = run(lines("T 00 00 00 01 02 10"), {"zp:0x0200"});
  EXPECT_EQ(o.err, "!ERROR Page Definition Boundary Error in 'pmod' area 'zp'\n");

  link_reset_all();
  o = run(lines("T 00 00 00 01 02 00"), {"zp:0x0210"});
  EXPECT_EQ(o.err,
            "!ERROR paged area 'zp' boundary error\n"
            "!ERROR Page Definition Boundary Error in 'pmod' area 'zp'\n");

  // Items patch the page value: area 1's address (0x0200) added to page 0.
  link_reset_all();
  auto l = lines("T 00 00 00 01 00 00");
  l.back() = "P 00 00 00 01 00 04 00 01";
  o = run(l, {"zp:0x0200"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rloc_state.current_page, 0x200u);

  struct Bad {
    const char* text;
    const char* paging;
    const char* err;
  } bad[] = {
      {"T 00 00 00 01 02 00", "P 00 00 00 05", "!ERROR P area error\n"},
      {"T 00 00 00 07 02 00", "P 00 00 00 01", "!ERROR P area error\n"},
      {"T 00 00 00 01 02 00", "P 00 00 00 01 02 04 00 00", "!ERROR P symbol error\n"},
      {"T 00 00 00 01", "P 00 00 00 01",
       "!ERROR 'P' record: the text record before it holds no page definition\n"},
      {"T 00 00 00 01 02 00", "P 01 00 00 01", "!ERROR P input error\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.text) + " / " + b.paging);
    link_reset_all();
    auto bl = lines(b.text);
    bl.back() = b.paging;
    o = run(bl, {"zp:0x0200"});
    EXPECT_EQ(o.err, b.err);
  }
}

TEST_F(RlocTest, ImpossibleModesAreInternalFailures) {
  for (const char* mode : {"01", "40"}) {
    SCOPED_TRACE(mode);
    link_reset_all();
    Outcome o = run(module("XH", {"T 00 00 00 00", std::string("R 00 00 00 00 ") + mode +
                                                      " 02 00 00"}));
    EXPECT_TRUE(o.exited);
    EXPECT_NE(o.err.find(std::string(mode) == "01" ? "(mode & R_BYT2) != 0 at lkrloc("
                                                   : "has_hibyte == 0 at lkrloc("),
              std::string::npos)
        << o.err;
  }
}

}  // namespace

// Pass 2 remembers every field filled from the text (for the compressor):
// word, low and high byte, and distances, at their image addresses with the
// whole address; fields from other areas or absolute symbols are not kept.
TEST_F(RlocTest, FieldsFilledFromTheTextAreRemembered) {
  // bss lies at 0x0200; fields at 0x1100.. (XL: low byte first).
  Outcome o = run(module("XL", {"T 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00",
                                "R 00 00 00 00 02 02 00 00 0B 04 00 00 4B 06 00 00 00 08 01 00 02 0A 01 00"
                                " 06 0C 00 00"}),
                  {"text:0x1100", "bss:0x0200"});
  ASSERT_EQ(o.err, "");
  const std::vector<CodeAddressFill>& f = rloc_state.code_fills;
  ASSERT_EQ(f.size(), 4u);
  // target = 0x1110, plus the word's addend 2.
  EXPECT_EQ(f[0].location, 0x1100u);
  EXPECT_EQ(f[0].address, 0x1112u);
  EXPECT_EQ(f[0].form, FILL_WORD);
  EXPECT_FALSE(f[0].big_endian);
  ASSERT_NE(f[0].symbol, nullptr);
  EXPECT_EQ(f[0].symbol->name, "target");
  // The byte fields close up: low byte at 0x1102, high byte at 0x1103.
  EXPECT_EQ(f[1].location, 0x1102u);
  EXPECT_EQ(f[1].address, 0x1110u);
  EXPECT_EQ(f[1].form, FILL_LOW_BYTE);
  EXPECT_EQ(f[2].location, 0x1103u);
  EXPECT_EQ(f[2].address, 0x1110u);
  EXPECT_EQ(f[2].form, FILL_HIGH_BYTE);
  EXPECT_EQ(image(0x1102, 2), "10 11");
  // (bss and the absolute "ext" are no code addresses.)  A PC-relative word
  // to the text is a distance.
  EXPECT_EQ(f[3].form, FILL_RELATIVE);
  EXPECT_EQ(f[3].location, 0x1108u);
}

// Without the compressor or the size report nothing reads the fields: the
// driver says so, and the same image is written without them.
TEST_F(RlocTest, FieldsAreRememberedOnlyWhenAsked) {
  const std::vector<std::string> lines =
      module("XL", {"T 00 00 02 00 00 00", "R 00 00 00 00 02 02 00 00 0B 04 00 00"});
  std::string images[2];
  for (bool keep : {true, false}) {
    link_reset_all();
    rloc_state.keep_code_fills = keep;
    ASSERT_EQ(run(lines).err, "");
    EXPECT_EQ(rloc_state.code_fills.size(), keep ? 2u : 0u);
    images[keep] = image(0x1100, 4);
  }
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[1], "12 11 10 --");
}

// A record refused with an error adds nothing.
TEST_F(RlocTest, RefusedRecordsRememberNoField) {
  Outcome o = run(module("XL", {"T 00 00 00 00", "R 00 00 00 00 02 02 00 00 02 04 00 00"}));
  EXPECT_NE(o.err, "");
  EXPECT_TRUE(rloc_state.code_fills.empty());
}
