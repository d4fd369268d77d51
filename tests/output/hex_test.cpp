// The Intel HEX writer (from the image) and the S1 writer (from the record
// buffer), byte for byte, and checked by srecord where it is installed.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "../link/coreb_harness.h"
#include "output/lkhex.h"

namespace {

class HexTest : public testing::Test {
 protected:
  // Settings and memory maps are global. Resetting on both sides keeps the formats and fill values
  // set by a test from reaching the next one, in this suite or another.
  void SetUp() override { link_reset_all(); }
  void TearDown() override { link_reset_all(); }

  ScratchDir dir;

  // Runs `body` with the record output open, and answers what it wrote.
  std::string written(const std::function<void()>& body) {
    std::string name = dir.file("records");
    hex_state.record_out = std::fopen(name.c_str(), "w");
    Outcome o = capture(body);
    // Error output fails the test here, so tests that expect a message open the record file
    // themselves.
    EXPECT_EQ(o.err, "");
    // Closing flushes the buffer, which must happen before the file is read back. The pointer is
    // then cleared so that no later link writes to a closed file.
    std::fclose(hex_state.record_out);
    hex_state.record_out = nullptr;
    return read_file(name);
  }

  // Needs create_memory_map() to have run. The address moves on only in the second statement, so
  // the byte and its flag land in the same place.
  static void put(uint32_t address, std::initializer_list<uint8_t> bytes) {
    MemoryMap* m = find_memory_map(0);
    for (uint8_t b : bytes) {
      m->data[address] = b;
      m->used[address++] = 1;
    }
  }
};

int lines_of(const std::string& s) { return count_of(s, "\n"); }

TEST_F(HexTest, UsedBytesOnly) {
  create_memory_map(0xff, 0x10064);
  put(0x1100, {0x12, 0x34, 0x56});
  // The checksum makes the sum of the record's bytes zero modulo 256: 03 + 11 + 00 + 00 + 12 + 34
  // + 56 is B0, and B0 + 50 is 100.
  EXPECT_EQ(written(write_intel_hex), ":0311000012345650\n:00000001FF\n");
}

TEST_F(HexTest, NothingLinkedGivesTheEndRecordAlone) {
  create_memory_map(0xff, 0x10064);
  EXPECT_EQ(written(write_intel_hex), ":00000001FF\n");
}

// 45 bytes make records of 20, 20 and 5, at 0x2000, 0x2014 and 0x2028. The run ends at 0x202C, so
// the byte at 0x202E gets a record of its own although the previous one has room.
TEST_F(HexTest, RunsAreCutIntoRecordsOfTwentyBytes) {
  create_memory_map(0xff, 0x10064);
  MemoryMap* m = find_memory_map(0);
  for (uint32_t a = 0x2000; a < 0x2000 + 45; ++a) {
    m->data[a] = static_cast<uint8_t>(a);
    m->used[a] = 1;
  }
  // One unused byte apart: a run of its own.
  put(0x202e, {0xAA});
  std::string hex = written(write_intel_hex);
  EXPECT_EQ(hex,
            ":14200000000102030405060708090A0B0C0D0E0F101112130E\n"
            ":142014001415161718191A1B1C1D1E1F20212223242526276A\n"
            ":0520280028292A2B2CE1\n"
            ":01202E00AA07\n"
            ":00000001FF\n");
}

TEST_F(HexTest, BytesAboveTheAddressSpaceAreNotWritten) {
  // The map reaches past 64 KB, so the byte at 0x10000 is stored and flagged; it is the writer
  // that must leave it out.
  create_memory_map(0xff, 0x18000);
  put(0xffff, {0x11, 0x22});  // the second lies at 0x10000
  EXPECT_EQ(written(write_intel_hex), ":01FFFF0011F0\n:00000001FF\n");
}

TEST_F(HexTest, FillAllCoversEveryAddress) {
  model_state.settings.fill_all = true;
  create_memory_map(0xff, 0x10064);
  put(0x0000, {0x01});
  std::string hex = written(write_intel_hex);
  // 65536 bytes are 3276 records of 20 and one of 16, plus the end record. The short one starts at
  // 3276 * 20 = 0xFFF0.
  EXPECT_EQ(lines_of(hex), 3277 + 1);
  EXPECT_EQ(hex.substr(0, hex.find('\n')), ":1400000001" + std::string(38, 'F') + "FE");
  std::string last = ":10FFF000" + std::string(32, 'F') + "11\n:00000001FF\n";
  EXPECT_EQ(hex.substr(hex.size() - last.size()), last);
  EXPECT_EQ(count_of(hex, ":14"), 3276);
}

TEST_F(HexTest, FillAllOnASmallImageUsesTheFillValue) {
  // A tiny image (a flash range of zero length makes one) must not be read
  // beyond its end; the addresses it lacks are fill bytes.
  model_state.settings.fill_all = true;
  // Wider than a byte: only the low eight bits, A5, may appear in the records.
  model_state.settings.fill_value = 0x1a5;
  create_memory_map(model_state.settings.fill_value, 100);
  std::string hex = written(write_intel_hex);
  // As many records as with a full map, though this one has just 100 bytes.
  EXPECT_EQ(lines_of(hex), 3278);
  std::string a5;
  for (int k = 0; k < 16; ++k) a5 += "A5";
  EXPECT_NE(hex.find(":10FFF000" + a5 + "B1\n"), std::string::npos);
}

// S1 records come from relocation records during pass 2.
std::vector<std::string> s1_module(const char* order, const char* text, const char* reloc) {
  // The first line selects the byte order in which the later lines are read, and the R line
  // follows the T line whose bytes it relocates.
  return {order, "H 1 areas 1 global symbols", "A text size 10 flags 0", "S sym Equ1234", text,
          reloc};
}

TEST_F(HexTest, S1RecordsInEitherByteOrder) {
  for (const char* order : {"XH", "XL"}) {
    SCOPED_TRACE(order);
    link_reset_all();
    model_state.settings.output_format = FMT_S19;
    // Only the offset is written in the module's byte order: 00 10 and 10 00 both mean 0x10,
    // giving 0x1110 with the base. The data bytes 12 34 stay as they are, so both orders must
    // yield the same record.
    std::string text = std::string(order) == "XH" ? "T 00 10 12 34" : "T 10 00 12 34";
    std::string s1 = written([&] {
      define_base("text:0x1100", false);
      link_lines(s1_module(order, text.c_str(), "R 00 00 00 00"));
    });
    EXPECT_EQ(s1, "S1051110123493\n");
  }
}

// The relocation's 02 counts from the T line's offset bytes, so it names the first data byte. The
// two bytes 00 00 there shrink to one, 34, the low byte of sym's 0x1234, and 77 moves up behind
// it.
TEST_F(HexTest, S1RecordOfAByteRelocationIsOneByteShorter) {
  model_state.settings.output_format = FMT_S19;
  std::string s1 = written([] {
    define_base("text:0x1100", false);
    link_lines(s1_module("XH", "T 00 00 00 00 77", "R 00 00 00 00 0B 02 00 00"));
  });
  // count 5: address, 0x34, 0x77, checksum.
  EXPECT_EQ(s1, "S105110034773E\n");
}

TEST_F(HexTest, RefusedRecordsGetNoS1Record) {
  model_state.settings.output_format = FMT_S19;
  std::string name = dir.file("records");
  hex_state.record_out = std::fopen(name.c_str(), "w");
  Outcome o = capture([] {
    define_base("text:0x1100", false);
    // The last two bytes select symbol 1, but the module has only symbol 0. The record must be
    // dropped whole, with nothing written before the error is found.
    link_lines(s1_module("XH", "T 00 00 00 00", "R 00 00 00 00 02 02 00 01"));
  });
  std::fclose(hex_state.record_out);
  hex_state.record_out = nullptr;
  EXPECT_EQ(o.err, "!ERROR R symbol error\n");
  EXPECT_EQ(read_file(name), "");
}

TEST_F(HexTest, CodeAboveSixteenBitsHasNoS1Record) {
  model_state.settings.output_format = FMT_S19;
  model_state.settings.compress = true;
  std::string name = dir.file("records");
  hex_state.record_out = std::fopen(name.c_str(), "w");
  Outcome o = capture([] {
    // The error's address, 0x10002, is the T line's offset 2 on a segment placed at 0x10000, just
    // past what the four address digits of an S1 record can hold.
    define_base("lit:0xfff0.0xfffe", false);
    link_lines({"XH", "H 1 areas 0 global symbols", "A lit size 20 flags 0", "T 00 02 AB",
                "R 00 00 00 00"});
  });
  std::fclose(hex_state.record_out);
  hex_state.record_out = nullptr;
  EXPECT_EQ(o.err, "!ERROR code at 0x10002 lies above the 16-bit addresses of an S1 record\n");
  EXPECT_EQ(read_file(name), "");
}

TEST_F(HexTest, SrecordAcceptsBothFormats) {
  if (!have_program("srec_info") || !have_program("srec_cat")) GTEST_SKIP() << "srecord missing";
  create_memory_map(0xff, 0x10064);
  MemoryMap* m = find_memory_map(0);
  for (uint32_t a = 0xc000; a < 0xc000 + 300; ++a) {
    // Seven is odd, so 256 addresses in a row get 256 different values and a shifted or swapped
    // byte shows up in the comparison.
    m->data[a] = static_cast<uint8_t>(a * 7);
    m->used[a] = 1;
  }
  put(0xfffe, {0x00, 0xc0});
  dir.write("a.hex", written(write_intel_hex));
  RunResult info = run_program("srec_info", {"a.hex", "-Intel"}, dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("C000 - C12B"), std::string::npos) << info.out;
  // The range runs from 0xC000 to 0xC000 + 299 = 0xC12B; the two bytes at 0xFFFE must show as a
  // range of their own.
  EXPECT_NE(info.out.find("FFFE - FFFF"), std::string::npos) << info.out;

  // srec_cat turns the HEX file back into exactly the bytes of the image.
  RunResult bin = run_program("srec_cat", {"a.hex", "-Intel", "-offset", "-0xc000", "-o", "a.bin",
                                           "-Binary"},
                              dir.path());
  ASSERT_EQ(bin.status, 0) << bin.err;
  std::string bytes = dir.read("a.bin");
  // Moving the data down by 0xC000 puts its first byte at the start of the binary file, which then
  // ends after 0xFFFF: 0x10000 - 0xC000 = 0x4000 bytes.
  ASSERT_EQ(bytes.size(), 0x4000u);
  for (uint32_t a = 0xc000; a < 0xc000 + 300; ++a)
    ASSERT_EQ(static_cast<uint8_t>(bytes[a - 0xc000]), static_cast<uint8_t>(a * 7)) << a;

  // S1 records of a relocated link, each checked by srec_info.
  link_reset_all();
  model_state.settings.output_format = FMT_S19;
  // The module is low byte first, so "06 00" is offset 6. Six bytes and then fourteen fill 0xC000
  // to 0xC013 without a gap.
  std::string s19 = written([] {
    define_base("text:0xc000", false);
    link_lines({"XL", "H 1 areas 1 global symbols", "A text size 20 flags 0", "S sym Equ1234",
                "T 00 00 B0 12 00 00 30 41", "R 00 00 00 00 02 04 00 00",
                "T 06 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", "R 00 00 00 00"});
  });
  dir.write("a.s19", s19);
  info = run_program("srec_info", {"a.s19"}, dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("C000 - C013"), std::string::npos) << info.out;
}

}  // namespace
