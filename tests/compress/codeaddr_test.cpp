// Stored code addresses on a hand-built text: which fields the compressor
// takes over, which it leaves to its own re-targeting, which make it refuse,
// and the new values it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/codeaddr.h"
#include "compress/decode430.h"
#include "compress/opt430.h"
#include "compress/optimize.h"
#include "model/lkmodel.h"

namespace {

constexpr uint32_t TEXT = 0x1100;

// 1100 mov #0x1108,r12   1104 call #0x1108   1108 mov &0x0200,r12
// 110C jmp $             110E ret             (end 0x1110)
// lit: 0300 08 11 (a word), 0302 00 00, 0304 11 (a high byte)
struct Model {
  MemoryMap image;
  CodeRegion* text = nullptr;
  CodeRegion* vectors = nullptr;
  CodeRegion* func_lit = nullptr;
  Model() {
    image.size = 0x10000;
    image.data.assign(0x10000, 0xFF);
    image.used.assign(0x10000, 0);
    put(TEXT, {0x3C, 0x40, 0x08, 0x11, 0xB0, 0x12, 0x08, 0x11, 0x1C, 0x42, 0x00, 0x02, 0xFF, 0x3F, 0x30, 0x41});
    put(0x0300, {0x08, 0x11, 0x00, 0x00, 0x11});
    put(0xFFE0, {0x08, 0x11});
    text = coderegion_create(0x10, TEXT, &image.data[TEXT], &image.used[TEXT], true, 0x10000 - TEXT);
    vectors = coderegion_create(32, 0xFFE0, &image.data[0xFFE0], &image.used[0xFFE0], true, 32);
    func_lit = coderegion_create(0, 0x1000, nullptr, nullptr, false);
  }
  void put(uint32_t at, std::vector<uint8_t> bytes) {
    for (uint8_t b : bytes) {
      image.data[at] = b;
      image.used[at++] = 1;
    }
  }
  // The two steps of a run; false when it refused.
  bool plan(const std::vector<CodeAddressFill>& fills, CodeAddressPlan* out) {
    mark_code_address_targets(fills, vectors, func_lit, text);
    disassemble_region(text, nullptr);
    return plan_code_addresses(fills, &image, vectors, func_lit, text, out);
  }
};

CodeAddressFill fill(uint32_t at, uint32_t address, CodeFillForm form = FILL_WORD) {
  CodeAddressFill f;
  f.location = at;
  f.address = address;
  f.form = form;
  return f;
}

}  // namespace

TEST(CodeAddresses, EachFieldIsTakenLeftOrRefused) {
  struct Case {
    const char* what;
    CodeAddressFill f;
    const char* refusal;  // null: accepted
    int uses;             // uses the compressor rewrites itself
  } cases[] = {
      {"immediate operand", fill(0x1102, 0x1108), nullptr, 1},
      {"call target (re-aimed by the rewriting)", fill(0x1106, 0x1108), nullptr, 0},
      {"word in constant data", fill(0x0300, 0x1108), nullptr, 1},
      {"high byte in constant data", fill(0x0304, 0x1108, FILL_HIGH_BYTE), nullptr, 1},
      {"the end of the text", fill(0x0300, 0x1110), nullptr, 1},
      {"interrupt vector word (re-targeted as a vector)", fill(0xFFE0, 0x1108), nullptr, 0},
      {"jump field", fill(0x110C, 0, FILL_RELATIVE), nullptr, 0},
      {"into an instruction", fill(0x0300, 0x110A), "is not the start of an instruction", 0},
      {"below the text", fill(0x0300, 0x1000), "lies outside it", 0},
      {"distance from outside the text", fill(0x0300, 0, FILL_RELATIVE), "from outside it", 0},
      {"distance that no jump accounts for", fill(0x1100, 0, FILL_RELATIVE), "no jump or symbolic operand", 0},
      {"byte of an opcode", fill(0x1100, 0x113C, FILL_LOW_BYTE), "not in an operand", 0},
      {"word across two instructions", fill(0x1107, 0x1C11), "not in an operand", 0},
      {"overwritten since", fill(0x0302, 0x1108), "no longer holds", 0},
      {"odd half of a vector", fill(0xFFE1, 0x1108, FILL_HIGH_BYTE), "no whole word", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m;
    // The constant data holds what the field wrote (except where it was
    // overwritten since).
    if (c.f.location < 0x1000 && std::string(c.what) != "overwritten since") {
      if (c.f.form == FILL_WORD) m.put(c.f.location, {uint8_t(c.f.address), uint8_t(c.f.address >> 8)});
      if (c.f.form == FILL_HIGH_BYTE) m.put(c.f.location, {uint8_t(c.f.address >> 8)});
    }
    CodeAddressPlan plan;
    testing::internal::CaptureStderr();
    bool ok = m.plan({c.f}, &plan);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.refusal) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      EXPECT_NE(err.find("; the Code Compressor is not run.\n"), std::string::npos) << err;
      continue;
    }
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(static_cast<int>(plan.uses.size()), c.uses);
  }
}

// The stored address becomes a target, and the instruction that holds one
// may not become part of a procedure body.
TEST(CodeAddresses, AddressesArePinnedTargets) {
  Model m;
  m.put(0x0300, {0x0E, 0x11});
  CodeAddressPlan plan;
  ASSERT_TRUE(m.plan({fill(0x1102, 0x1108), fill(0x0300, 0x110E)}, &plan));
  EXPECT_TRUE(m.text->infos[0x8].flags & BI_TARGET);
  EXPECT_TRUE(m.text->infos[0xE].flags & BI_TARGET);
  EXPECT_TRUE(m.text->infos[0].hazards & BH_CODE_ADDR);
  EXPECT_EQ(occurrence_ok(m.text, 0, 7), 0);
}

// After the rewriting every use gets its target's new address, in its form.
TEST(CodeAddresses, UsesGetTheNewAddresses) {
  Model m;
  CodeAddressPlan plan;
  CodeAddressFill text_end = fill(0x0302, 0x1110);
  m.put(0x0302, {0x10, 0x11});
  ASSERT_TRUE(m.plan({fill(0x1102, 0x1108), fill(0x0300, 0x1108), fill(0x0304, 0x1108, FILL_HIGH_BYTE), text_end},
                     &plan));
  // As if 0x0104 bytes had gone before 0x1108: the main code ends at 0x0C
  // and the whole new text at 0x0E.
  TargetMap map;
  map.pairs = {{0x8, 0x4}};
  for (uint32_t i = 0; i < m.text->size; ++i) m.text->newoff[i] = i;
  CodeRegion* c = coderegion_create(0x0E, TEXT, nullptr, nullptr, true);
  write_code_addresses_in_text(plan, m.text, c, 0x0C, &map);
  EXPECT_EQ(read_word(c->bytes + 2), 0x1104);
  std::vector<ImageByte> bytes = code_address_image_bytes(plan, m.text, c, 0x0C, &map);
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_EQ(bytes[0].address, 0x0300u);
  EXPECT_EQ(bytes[0].value, 0x04);
  EXPECT_EQ(bytes[1].value, 0x11);
  EXPECT_EQ(bytes[2].address, 0x0304u);
  EXPECT_EQ(bytes[2].value, 0x11);
  // An address at the end of the text goes where the main code now ends.
  EXPECT_EQ(bytes[3].address, 0x0302u);
  EXPECT_EQ(bytes[3].value, 0x0C);
  EXPECT_EQ(bytes[4].value, 0x11);
}
