// The compressor's run on images built by hand: selection of repeats, the
// rewritten code, branch fix-ups, the address translation and the aborts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "compress/decode430.h"
#include "compress/opt430.h"
#include "compress/optimize.h"
#include "driver/lkmain.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lksym.h"
#include "testutil.h"

namespace {

using Words = std::vector<uint16_t>;

Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

constexpr uint32_t TEXT = 0x1100;

// A 10-byte straight-line sequence: mov #0x1234,R12; add #0x55,R12; mov R12,R13.
const Words U = {0x403C, 0x1234, 0x503C, 0x0055, 0x4C0D};

struct Result {
  TargetMap* map = nullptr;
  uint32_t saved = 0;
  bool aborted = false;
  std::string err;
};

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_reset_all();
    create_memory_map(0xFF, 0x10064);
    define("__func_lit_start", 0xF000);
    define("__func_lit_end", 0xF000);
  }
  MemoryMap* image() { return find_memory_map(0); }
  void define(const char* name, uint32_t value) {
    Symbol* s = sym_lookup(name, true);
    s->flags = SYM_DEF | SYM_ABS;
    s->value = value;
  }
  void put(uint32_t addr, const Words& words) {
    for (uint16_t w : words) {
      image()->data[addr] = static_cast<uint8_t>(w & 0xFF);
      image()->data[addr + 1] = static_cast<uint8_t>(w >> 8);
      image()->used[addr] = image()->used[addr + 1] = 1;
      addr += 2;
    }
  }
  void text(const Words& words) {
    put(TEXT, words);
    define("__text_start", TEXT);
    define("__text_end", TEXT + 2 * static_cast<uint32_t>(words.size()));
  }
  void func_lit(const Words& words) {
    put(0xF000, words);
    define("__func_lit_end", 0xF000 + 2 * static_cast<uint32_t>(words.size()));
  }
  Words words_at(uint32_t addr, size_t n) {
    Words w;
    for (size_t i = 0; i < n; ++i)
      w.push_back(static_cast<uint16_t>(image()->data[addr + 2 * i] | image()->data[addr + 2 * i + 1] << 8));
    return w;
  }
  // The driver's side of a run, as the link sequence does it.
  Result run(int diag = 0, const std::string& base = "") {
    model_state.settings.diag_level = diag;
    Result r;
    regions = compressor_regions();
    EXPECT_NE(regions, nullptr);
    if (!regions) return r;
    testing::internal::CaptureStderr();
    try {
      r.map = run_compressor(regions, base.c_str(), &r.saved);
      if (r.saved > 0) {
        move_text_symbols_if_any();
        write_compressed_text(regions);
      }
    } catch (const CompressorAbort&) {
      r.aborted = true;
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
  // move_text_symbols needs the reader's area "text"; the image tests have
  // no object files, so symbols are checked through map_text_address.
  void move_text_symbols_if_any() {
    if (find_area("text")) move_text_symbols(regions);
  }
  CompressorRegions* regions = nullptr;
};

// --- the search -----------------------------------------------------------

// Fillers that repeat nothing of 7 bytes or more: mov #n,Rr with distinct n.
Words fillers(unsigned reg, unsigned count, uint16_t base) {
  Words w;
  for (unsigned i = 0; i < count; ++i) {
    w.push_back(static_cast<uint16_t>(0x4030 | reg));
    w.push_back(static_cast<uint16_t>(base + i));
  }
  return w;
}

TEST_F(CompressTest, TwoTenByteSequencesMakeOneRepeat) {
  // U at 0x100 and at 0x200, straight-line code around them.
  Words t = cat({fillers(5, 64, 0x2000), U, fillers(6, 61, 0x2100), {0x4307}, U, {0x4130}});
  ASSERT_EQ(2 * (64 * 2), 0x100u);
  text(t);
  CompressorRegions* rg = compressor_regions();
  testing::internal::CaptureStderr();
  disassemble_region(rg->text, nullptr);
  RepeatBlock* b = find_repeats(rg->text);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(b, nullptr);
  int used = 0;
  for (const Repeat& r : b->records) {
    if (r.count < 2) continue;
    ++used;
    EXPECT_EQ(r.first, 0x100u);
    EXPECT_EQ(r.length, 10u);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.benefit, 20u);
    EXPECT_EQ(r.positions, (std::vector<uint32_t>{0x100, 0x200}));
  }
  EXPECT_EQ(used, 1);
}

TEST_F(CompressTest, NoRepeatLeavesTheImageAlone) {
  text(cat({fillers(5, 20, 0x3000), {0x4130}}));
  std::vector<uint8_t> before = image()->data;
  Result r = run();
  EXPECT_EQ(r.map, nullptr);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.err, "no worthwhile duplicate found\n");
  EXPECT_EQ(image()->data, before);
}

TEST_F(CompressTest, TwoOccurrencesSaveNothing) {
  text(cat({U, {0x4306}, U, {0x4130}}));
  std::vector<uint8_t> before = image()->data;
  std::vector<uint8_t> used = image()->used;
  Result r = run();
  EXPECT_EQ(r.map, nullptr);
  EXPECT_EQ(r.saved, 0u);
  EXPECT_EQ(r.err, "Sorry. No code saving from using the Code Compressor\n");
  EXPECT_EQ(image()->data, before);
  EXPECT_EQ(image()->used, used);
}

// The self-overlapping sequence (period 4, length 8) at 0 and 4: the smaller
// occurrence is kept, the other overlaps it.
TEST_F(CompressTest, SelfOverlapKeepsTheSmallerOccurrence) {
  const Words P = {0x403C, 0x1234};  // period of 4 bytes
  text(cat({P, P, P, {0x4130}}));
  CompressorRegions* rg = compressor_regions();
  testing::internal::CaptureStderr();
  disassemble_region(rg->text, nullptr);
  RepeatBlock* b = find_repeats(rg->text);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(b, nullptr);  // one occurrence left: nothing to make a procedure of
}

struct OccCase {
  const char* what;
  Words code;       // the text; the occurrence is checked at [first, last]
  uint32_t first, last;
  int ok;
};

class OccurrenceTest : public CompressTest {};

// The search's answer from the marks agrees with occurrence_ok wherever the
// search asks (even start and length, whole instructions at both ends).
void expect_marks_agree(CodeRegion* t, uint32_t first, uint32_t last, const char* what) {
  if (first % 2 != 0 || (last - first + 1) % 2 != 0 || last >= t->size || (t->infos[first].attrs & BI_CONT) ||
      (last + 1 < t->size && (t->infos[last + 1].attrs & BI_CONT)))
    return;
  EXPECT_EQ(marked_occurrence_ok(t, mark_special_bytes(t), first, last), occurrence_ok(t, first, last)) << what;
}

TEST_F(OccurrenceTest, Rules) {
  const OccCase cases[] = {
      {"whole instructions", cat({U, {0x4130}}), 0, 9, 1},
      {"odd start", cat({U, {0x4130}}), 1, 10, 0},
      {"ends inside an instruction", cat({U, {0x4130}}), 0, 5, 0},
      {"starts inside an instruction", cat({U, U, {0x4130}}), 2, 13, 0},
      {"push/pop balanced", {0x120B, 0x403B, 0x1234, 0x4B0C, 0x413B, 0x4130}, 0, 9, 1},
      {"lone push", {0x120B, 0x403B, 0x1234, 0x4B0C, 0x4B0D, 0x4130}, 0, 9, 0},
      {"lone pop", {0x4B0D, 0x403B, 0x1234, 0x4B0C, 0x413B, 0x4130}, 0, 9, 0},
      {"return inside", {0x403B, 0x1234, 0x4B0C, 0x4130, 0x4303}, 0, 7, 0},
      {"reti inside", {0x403B, 0x1234, 0x4B0C, 0x1300, 0x4303}, 0, 7, 0},
      {"direct SP use", {0x403B, 0x1234, 0x8221, 0x4B0C, 0x4130}, 0, 7, 0},
      {"absolute branch (br #imm)", {0x503C, 0x0055, 0x4C0D, 0x4030, 0x1100, 0x4130}, 0, 9, 0},
      {"indirect branch (mov R12,PC)", {0x503C, 0x0055, 0x4D0E, 0x4C00, 0x4130}, 0, 7, 0},
      {"branch through memory (br &x)", {0x503C, 0x0055, 0x4210, 0x0200, 0x4130}, 0, 7, 0},
      {"computed jump (add R15,PC)", {0x503C, 0x0055, 0x4D0E, 0x5F00, 0x4130}, 0, 7, 0},
      {"indirect call (call R13)", {0x503C, 0x0055, 0x4C0D, 0x128D, 0x4130}, 0, 7, 0},
      {"call #imm", {0x503C, 0x0055, 0x12B0, 0x110A, 0x4130, 0x4130}, 0, 7, 0},
      {"reads PC", {0x503C, 0x0055, 0x4005, 0x4C0D, 0x4130}, 0, 7, 0},
      {"push of an SP operand", {0x1211, 0x0002, 0x413B, 0x4C0D, 0x4130}, 0, 7, 0},
      {"no instruction word", {0x503C, 0x0055, 0x0123, 0x4C0D, 0x4130}, 0, 7, 0},
      {"SP-indexed operand", {0x411F, 0x0004, 0x503F, 0x0011, 0x4130}, 0, 7, 1},
  };
  for (const OccCase& c : cases) {
    SetUp();
    text(c.code);
    CompressorRegions* rg = compressor_regions();
    testing::internal::CaptureStderr();
    disassemble_region(rg->text, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrence_ok(rg->text, c.first, c.last), c.ok) << c.what;
    expect_marks_agree(rg->text, c.first, c.last, c.what);
  }
}

TEST_F(OccurrenceTest, HolesAreNoCode) {
  // mov #0x1234,R12; <two unused bytes>; mov R12,R13 - eight bytes that walk
  // like whole instructions.
  text({0x403C, 0x1234, 0xFFFF, 0x4C0D, 0x4130});
  image()->used[TEXT + 4] = image()->used[TEXT + 5] = 0;
  CompressorRegions* rg = compressor_regions();
  disassemble_region(rg->text, nullptr);
  EXPECT_EQ(occurrence_ok(rg->text, 0, 7), 0);
}

TEST_F(OccurrenceTest, PrivateJumpTargetsAreHiddenAndRestored) {
  // 0: tst R12; 2: jeq 8; 4: add #0x55,R12; 8: mov R12,R13; 10: mov R13,R14; 12: ret
  text({0x930C, 0x2402, 0x503C, 0x0055, 0x4C0D, 0x4D0E, 0x4130});
  CompressorRegions* rg = compressor_regions();
  disassemble_region(rg->text, nullptr);
  ASSERT_TRUE(rg->text->infos[8].flags & BI_TARGET);
  EXPECT_EQ(occurrence_ok(rg->text, 0, 11), 1);
  EXPECT_TRUE(rg->text->infos[8].flags & BI_TARGET);
  expect_marks_agree(rg->text, 0, 11, "private target");
  EXPECT_EQ(occurrence_ok(rg->text, 0, 7), 0);  // the jump leaves the sequence
  expect_marks_agree(rg->text, 0, 7, "jump out");
  EXPECT_TRUE(rg->text->infos[8].flags & BI_TARGET);
}

TEST_F(OccurrenceTest, SharedJumpTargetIsRefused) {
  // As above, plus a second jump to offset 8 from outside.
  text({0x930C, 0x2402, 0x503C, 0x0055, 0x4C0D, 0x4D0E, 0x3FFD, 0x4130});
  CompressorRegions* rg = compressor_regions();
  disassemble_region(rg->text, nullptr);
  ASSERT_EQ(rg->text->refs[8], 2);
  EXPECT_EQ(occurrence_ok(rg->text, 0, 11), 0);
  expect_marks_agree(rg->text, 0, 11, "shared target");
  EXPECT_TRUE(rg->text->infos[8].flags & BI_TARGET);
}

TEST_F(OccurrenceTest, TargetsAtTheStartOnly) {
  // call #0x1106 at 12 targets offset 6 (second instruction of [2, 11]) and
  // call #0x1102 targets its first instruction.
  text({0x4303, 0x403C, 0x1234, 0x503C, 0x0055, 0x4C0D, 0x12B0, 0x1102, 0x12B0, 0x1106, 0x4130});
  CompressorRegions* rg = compressor_regions();
  testing::internal::CaptureStderr();
  disassemble_region(rg->text, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrence_ok(rg->text, 2, 11), 0);  // target at offset 6 inside
  EXPECT_EQ(occurrence_ok(rg->text, 6, 11), 1);  // starts at the target
  expect_marks_agree(rg->text, 2, 11, "target inside");
  expect_marks_agree(rg->text, 6, 11, "target first");
}

// A target inside an instruction of the occurrence (a jump into the middle
// of an instruction) is a target inside the occurrence all the same.
TEST_F(OccurrenceTest, TargetInsideAnInstructionIsRefused) {
  text({0x403C, 0x1234, 0x503C, 0x0055, 0x4C0D, 0x3FFB, 0x4130});  // jmp to offset 2
  CompressorRegions* rg = compressor_regions();
  disassemble_region(rg->text, nullptr);
  ASSERT_TRUE(rg->text->infos[2].attrs & BI_CONT);
  EXPECT_EQ(occurrence_ok(rg->text, 0, 9), 0);
  expect_marks_agree(rg->text, 0, 9, "target inside an instruction");
}

// Chains of jumps to the next instruction: every target is private to the
// body, but only MAX_HIDDEN_TARGETS of them are hidden; the one past the
// limit stays a target inside the body.  A body refused early (a lone pop
// first) still leaves every mark as it found it.
TEST_F(OccurrenceTest, HidingStopsAtItsLimit) {
  struct Case {
    const char* what;
    uint16_t first_word;
    unsigned jumps;
    int ok;
  };
  const Case cases[] = {
      {"as many as are hidden", 0x4303, MAX_HIDDEN_TARGETS, 1},
      {"one past the limit", 0x4303, MAX_HIDDEN_TARGETS + 1, 0},
      {"refused before the jumps", 0x413B, MAX_HIDDEN_TARGETS - 1, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    // first word, then c.jumps times jmp $+2, then mov R12,R13 and ret.
    Words code = {c.first_word};
    for (unsigned j = 0; j < c.jumps; ++j) code.push_back(0x3C00);
    code.push_back(0x4C0D);
    code.push_back(0x4130);
    text(code);
    CompressorRegions* rg = compressor_regions();
    disassemble_region(rg->text, nullptr);
    const uint32_t last = 2 * (c.jumps + 2) - 1;
    // The jumps' targets are the offsets 4 .. the mov's.
    EXPECT_EQ(occurrence_ok(rg->text, 0, last), c.ok) << c.what;
    expect_marks_agree(rg->text, 0, last, c.what);
    for (uint32_t t = 4; t <= last - 1; t += 2)
      EXPECT_TRUE(rg->text->infos[t].flags & BI_TARGET) << c.what << " offset " << t;
  }
}

// The map's bit index answers every offset, inside and outside the text, as
// the search over its pairs does.
TEST_F(CompressTest, TargetMapLookupsMatchASearch) {
  CodeRegion* r = coderegion_create_output(300, TEXT, true);
  for (uint32_t t : {0u, 1u, 62u, 63u, 64u, 65u, 127u, 128u, 190u, 256u, 299u}) r->infos[t].flags |= BI_TARGET;
  TargetMap* map = build_target_map(r);
  ASSERT_EQ(map->pairs.size(), 11u);
  for (TargetPair& p : map->pairs) p.new_off = 1000 + 3 * p.old_off;
  TargetMap by_hand;
  by_hand.pairs = map->pairs;
  for (uint32_t o = 0; o < 400; ++o) {
    uint32_t a = 7, b = 7;
    const bool fa = target_map_find(map, o, &a), fb = target_map_find(&by_hand, o, &b);
    EXPECT_EQ(fa, fb) << o;
    EXPECT_EQ(a, b) << o;
  }
  uint32_t a = 7;
  EXPECT_FALSE(target_map_find(map, 0xFFFFFFFFu, &a));
  EXPECT_EQ(a, 7u);
}

// --- rewriting ------------------------------------------------------------

TEST_F(CompressTest, ThreeOccurrencesBecomeCalls) {
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x4130}}));
  put(0xFFFE, {TEXT});  // reset vector: the first text byte, which starts an occurrence
  Result r = run();
  ASSERT_FALSE(r.aborted) << r.err;
  ASSERT_NE(r.map, nullptr) << r.err;
  EXPECT_EQ(r.saved, 6u);
  // Main code: call P | mov #0,R6 | call P | mov #0,R7 | call P | ret; P: U; ret.
  const uint16_t P = TEXT + 18;
  EXPECT_EQ(words_at(TEXT, 15), cat({{0x12B0, P, 0x4306, 0x12B0, P, 0x4307, 0x12B0, P, 0x4130}, U, {0x4130}}));
  EXPECT_EQ(created_procs_address(), P);
  // The freed bytes at the end hold the fill value and are no longer used.
  for (uint32_t a = TEXT + 30; a < TEXT + 36; ++a) {
    EXPECT_EQ(image()->data[a], 0xFF);
    EXPECT_EQ(image()->used[a], 0);
  }
  EXPECT_EQ(words_at(0xFFFE, 1), Words{TEXT});
  // A target at offset 0 that starts an occurrence stays at offset 0.
  EXPECT_EQ(map_text_address(TEXT), TEXT);
  // Inside an occurrence: the first instruction after its call.
  EXPECT_EQ(map_text_address(TEXT + 0x0C + 4), TEXT + 0x0A);
  EXPECT_EQ(map_text_address(TEXT + 0x0C), TEXT + 0x0A);  // not a target: after the call
  EXPECT_EQ(map_text_address(TEXT + 0x0A), TEXT + 4);
  EXPECT_EQ(map_text_address(0xFFFFFFFFu), TEXT + 30);
  // The old end, and an address whose scan runs off the end: the end of the main code.
  EXPECT_EQ(map_text_address(TEXT + 36), TEXT + 18);
}

TEST_F(CompressTest, JumpsOverAndIntoOccurrences) {
  // 0: jmp 0x0E | 2: U | 0C: mov #0,R6 | 0E: U | 18: mov #0,R7 | 1A: U | 24: jmp 0x0E | 26: ret
  text(cat({{0x3C06}, U, {0x4306}, U, {0x4307}, U, {0x3FF4}, {0x4130}}));
  Result r = run();
  ASSERT_NE(r.map, nullptr) << r.err;
  const uint16_t P = TEXT + 0x16;
  // The forward jump skips one call less far; the backward jump lands on the call.
  EXPECT_EQ(words_at(TEXT, 11),
            Words({0x3C03, 0x12B0, P, 0x4306, 0x12B0, P, 0x4307, 0x12B0, P, 0x3FFA, 0x4130}));
}

TEST_F(CompressTest, CallsBranchesAndLiteralsAreRetargeted) {
  // 0: call #F | 4: U | E: mov #0,R6 | 10: U | 1A: mov #0,R7 | 1C: U | 26: mov.b #F,PC | 2A: F: ret
  const uint16_t F = TEXT + 0x2A;
  text(cat({{0x12B0, F}, U, {0x4306}, U, {0x4307}, U, {0x4070, F}, {0x4130}}));
  func_lit({F, TEXT + 0x10});
  put(0xFFFE, {TEXT});
  put(0xFFF0, {F});
  Result r = run();
  ASSERT_NE(r.map, nullptr) << r.err;
  const uint16_t newF = TEXT + 0x2A - 18;
  const uint16_t P = newF + 2;
  EXPECT_EQ(words_at(TEXT, 12),
            Words({0x12B0, newF, 0x12B0, P, 0x4306, 0x12B0, P, 0x4307, 0x12B0, P, 0x4030, newF}));
  EXPECT_EQ(words_at(0xF000, 2), Words({newF, TEXT + 0x0A}));
  EXPECT_EQ(words_at(0xFFF0, 1), Words{newF});
  EXPECT_EQ(words_at(0xFFFE, 1), Words{TEXT});
  EXPECT_EQ(words_at(0xFFE0, 1), Words{0xFFFF});  // unprogrammed vectors stay so
}

TEST_F(CompressTest, PcRelativeOperandsKeepTheirTarget) {
  // After three occurrences: mov 0x0200,R5 (symbolic: RAM, does not move) and
  // mov L,R6 where L is a word of the text after it (moves with the text).
  // 0: U | A: mov #0,R6 | C: U | 16: mov #0,R7 | 18: U | 22: mov sym,R5 | 26: mov L,R6 | 2A: L: ret
  Words t = cat({U, {0x4306}, U, {0x4307}, U, {0x4015, 0}, {0x4016, 0}, {0x4130}});
  t[0x24 / 2] = static_cast<uint16_t>(0x0200 - (TEXT + 0x24));
  t[0x28 / 2] = static_cast<uint16_t>((TEXT + 0x2A) - (TEXT + 0x28));
  text(t);
  Result r = run();
  ASSERT_NE(r.map, nullptr) << r.err;
  // Main code moved back by 18 bytes.
  EXPECT_EQ(words_at(TEXT + 0x22 - 18, 4),
            Words({0x4015, static_cast<uint16_t>(0x0200 - (TEXT + 0x24 - 18)), 0x4016, 2}));
}

TEST_F(CompressTest, StackOffsetsInBodies) {
  // W: push R11; mov 2(SP),R13; mov 0(SP),R14; pop R11  (12 bytes)
  // X: mov 4(SP),R15; add #17,R15; mov R15,&0x200  (12 bytes)
  const Words W = {0x120B, 0x411D, 0x0002, 0x411E, 0x0000, 0x413B};
  const Words X = {0x411F, 0x0004, 0x503F, 0x0011, 0x4F82, 0x0200};
  text(cat({W, {0x4306}, W, {0x4307}, W, {0x4308}, X, {0x4309}, X, {0x430A}, X, {0x4130}}));
  Result r = run();
  ASSERT_NE(r.map, nullptr) << r.err;
  const uint32_t main_size = 3 * 4 + 2 + 2 + 2 + 3 * 4 + 2 + 2 + 2;
  ASSERT_EQ(created_procs_address(), TEXT + main_size);
  // Equal benefits: W, met first, then X.  The caller's slot
  // moves from 2(SP) to 4(SP); the body's own pushed slot stays 0(SP); the
  // body without pushes reads 6(SP).
  EXPECT_EQ(words_at(TEXT + main_size, 14),
            Words({0x120B, 0x411D, 0x0004, 0x411E, 0x0000, 0x413B, 0x4130, 0x411F, 0x0006, 0x503F,
                   0x0011, 0x4F82, 0x0200, 0x4130}));
}

TEST_F(CompressTest, EqualBenefitsComeInOffsetOrder) {
  // Two unrelated 10-byte repeats with three occurrences each; the one met
  // first in the text gets the first procedure.
  const Words V = {0x403D, 0x4321, 0x503D, 0x0066, 0x4D0E};
  text(cat({V, {0x4306}, U, {0x4307}, V, {0x4308}, U, {0x4309}, V, {0x430A}, U, {0x4130}}));
  Result r = run();
  ASSERT_NE(r.map, nullptr) << r.err;
  EXPECT_EQ(words_at(created_procs_address(), 12), cat({V, {0x4130}, U, {0x4130}}));
}

// --- blocks ---------------------------------------------------------------

class BlockTest : public CompressTest {
 protected:
  void SetUp() override {
    CompressTest::SetUp();
    area = new_record<Area>();
    area->name = "text";
    seg = new_record<AreaSegment>();
    seg->area = area;
    seg->address = TEXT;
  }
  void mark(const char* name, uint32_t offset) {
    Symbol* s = sym_lookup(name, true);
    s->flags = SYM_DEF | (std::strncmp(name, "$cb$", 4) == 0 ? SYM_CB : SYM_CE);
    s->segment = seg;
    s->value = offset;
  }
  Area* area = nullptr;
  AreaSegment* seg = nullptr;
};

TEST_F(BlockTest, BlockPinsExactlyItsBytes) {
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x4130}}));
  mark("$cb$1", 0x0C);
  mark("$ce$1", 0x16);
  CompressorRegions* rg = compressor_regions();
  mark_code_blocks(rg->text);
  for (uint32_t i = 0; i < rg->text->size; ++i)
    EXPECT_EQ((rg->text->infos[i].attrs & BI_PINNED) != 0, i >= 0x0C && i < 0x16) << i;
  // The pinned occurrence stays; the other two still save nothing.
  Result r = run();
  EXPECT_EQ(r.map, nullptr);
}

TEST_F(BlockTest, BackToBackBlocksAndAnEndAtTheTextEnd) {
  text(cat({U, {0x4306}, U, {0x4130}}));
  mark("$cb$a", 0x02);
  mark("$ce$a", 0x06);
  mark("$cb$b", 0x06);  // the next block starts where the first ends
  mark("$ce$b", 0x0A);
  mark("$cb$c", 0x10);
  mark("$ce$c", 0x18);  // at the end address: closes at the end of the text
  CompressorRegions* rg = compressor_regions();
  mark_code_blocks(rg->text);
  for (uint32_t i = 0; i < rg->text->size; ++i)
    EXPECT_EQ((rg->text->infos[i].attrs & BI_PINNED) != 0, (i >= 2 && i < 0x0A) || i >= 0x10) << i;
}

TEST_F(BlockTest, UnclosedBlockIsAConsistencyFailure) {
  text(cat({U, {0x4130}}));
  mark("$cb$x", 0x02);
  CompressorRegions* rg = compressor_regions();
  testing::internal::CaptureStderr();
  EXPECT_THROW(mark_code_blocks(rg->text), LinkExit);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("i < text->size at optimize("), std::string::npos) << err;
}

// --- aborts -----------------------------------------------------------------

TEST_F(CompressTest, VectorOutsideTheTextAbortsAndLeavesTheImage) {
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x4130}}));
  put(0xFFE2, {TEXT + 0x16});  // re-targeted before the bad vector is met
  put(0xFFF0, {0x2000});       // outside the text
  func_lit({TEXT + 0x0A});
  std::vector<uint8_t> before = image()->data;
  Result r = run();
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.err.find("Warning - interrupt vector target outside of the text area.\n"), std::string::npos);
  EXPECT_NE(r.err.find("    vector 16 start 0xffe0 size 32 target 0x2000 start 0x1100 size 36\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Internal Error - no target at 0xf00.\n"), std::string::npos) << r.err;
  EXPECT_EQ(image()->data, before);  // including the vector rewritten before the abort
}

TEST_F(CompressTest, FailedLookupWithListingsFinishesThemAndAborts) {
  ScratchDir dir;
  // A call to an address outside the text, inside main code.
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x12B0, 0x3000}, {0x4130}}));
  std::vector<uint8_t> before = image()->data;
  Result r = run(1, dir.file("prog"));
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.err.find("!W warning: CALL target 0x3000 at pc offset 0x22 is outside"), std::string::npos);
  EXPECT_NE(r.err.find("Internal Error - no target at 0x3000.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2nd disassembly\n"), std::string::npos);
  EXPECT_TRUE(dir.exists("prog.dis"));
  EXPECT_TRUE(dir.exists("prog.ds2"));
  EXPECT_TRUE(dir.exists("prog.mini"));
  EXPECT_EQ(image()->data, before);
  EXPECT_EQ(regions->compressed, nullptr);
}

TEST_F(CompressTest, ListingsOfARun) {
  ScratchDir dir;
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x4130}}));
  Result r = run(1, dir.file("prog.x"));
  ASSERT_NE(r.map, nullptr) << r.err;
  EXPECT_EQ(dir.read("prog.mini"),
            "PC 0 length 10 bytes\n"
            "  0000 403C 1234\t\tmov\t#0x1234,R12\n"
            "  0004 503C 0055\t\tadd\t#0x55,R12\n"
            "  0008 4C0D\t\tmov\tR12,R13\n"
            "PC 0xc length 10 bytes\n"
            "  000C 403C 1234\t\tmov\t#0x1234,R12\n"
            "  0010 503C 0055\t\tadd\t#0x55,R12\n"
            "  0014 4C0D\t\tmov\tR12,R13\n"
            "PC 0x18 length 10 bytes\n"
            "  0018 403C 1234\t\tmov\t#0x1234,R12\n"
            "  001C 503C 0055\t\tadd\t#0x55,R12\n"
            "  0020 4C0D\t\tmov\tR12,R13\n");
  EXPECT_EQ(dir.read("prog.ds2"),
            " XC    0000 12B0 1112\t\tcall\t#0x1112\n"
            "       0004 4306\t\tmov\t#0,R6\n"
            " XC    0006 12B0 1112\t\tcall\t#0x1112\n"
            "       000A 4307\t\tmov\t#0,R7\n"
            " XC    000C 12B0 1112\t\tcall\t#0x1112\n"
            "       0010 4130\t\tmov\t@SP+,PC\n"
            "T      0012 403C 1234\t\tmov\t#0x1234,R12\n"
            "       0016 503C 0055\t\tadd\t#0x55,R12\n"
            "       001A 4C0D\t\tmov\tR12,R13\n"
            "       001C 4130\t\tmov\t@SP+,PC\n");
  EXPECT_NE(r.err.find(" textlen=37, edges="), std::string::npos) << r.err;
}

TEST_F(CompressTest, OutOfRangeAddressAborts) {
  text(cat({U, {0x4306}, U, {0x4307}, U, {0x4130}}));
  Result r = run();
  ASSERT_NE(r.map, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_THROW(map_text_address(TEXT + 37), CompressorAbort);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal Error - lookup target out of range.\n");
}

TEST_F(CompressTest, InvertedBoundsSkipTheCompressor) {
  text(cat({U, {0x4130}}));
  define("__text_end", TEXT - 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(compressor_regions(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "!W warning: __text_end (0x10fe) lies below __text_start (0x1100); the Code Compressor is "
            "not run.\n");
}

// Code that could not survive being moved keeps the compressor out, with a
// warning, and the image as it was.
TEST_F(CompressTest, TextThatCannotMoveSkipsTheRun) {
  struct Case {
    Words tail;
    const char* warning;
  } cases[] = {
      // mov &0x1234,&... cut off by the end of the text: its last word lies beyond.
      {{0x4292, 0x1234}, "!W warning: the text area ends inside the instruction at pc offset 0x24; "},
      // mov PC,R5 reads its own address.
      {{0x4005, 0x4130}, "!W warning: the instruction reads the value of PC at pc offset 0x24; "},
  };
  for (const Case& c : cases) {
    SetUp();
    text(cat({U, {0x4306}, U, {0x4307}, U, {0x4308}, c.tail}));
    std::vector<uint8_t> before = image()->data;
    Result r = run();
    EXPECT_EQ(r.map, nullptr);
    EXPECT_EQ(r.err, std::string(c.warning) + "the Code Compressor is not run.\n");
    EXPECT_EQ(image()->data, before);
  }
}

// Bytes that a PC-relative operand addresses are data to that operand: they
// must keep their contents, so no occurrence may cover them.
TEST_F(OccurrenceTest, BytesAddressedPcRelativeStayPut) {
  // 0: U | A: ret | C: mov 0(PC)->offset 2,R5 : reads the word at offset 2
  Words t = cat({U, {0x4130}, {0x4015, 0}, {0x4130}});
  t[0x0E / 2] = static_cast<uint16_t>(2 - 0x0E);
  text(t);
  CompressorRegions* rg = compressor_regions();
  disassemble_region(rg->text, nullptr);
  EXPECT_TRUE(rg->text->infos[2].hazards & BH_DATA_REF);
  EXPECT_EQ(occurrence_ok(rg->text, 0, 9), 0);
  EXPECT_EQ(occurrence_ok(rg->text, 4, 9), 1);
}

TEST_F(CompressTest, MissingSymbolsSkipSilently) {
  text(cat({U, {0x4130}}));
  link_reset_all();
  create_memory_map(0xFF, 0x10064);
  define("__text_start", TEXT);
  define("__text_end", TEXT + 12);
  testing::internal::CaptureStderr();
  EXPECT_EQ(compressor_regions(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
