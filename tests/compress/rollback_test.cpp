// Whole links run in-process, so that the image, the symbols and the
// compressor's records can be inspected afterwards: an abort after the image
// has been changed puts everything back, and the search's shortcut agrees
// with occurrence_ok on real code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "compress/decode430.h"
#include "compress/optimize.h"
#include "driver/lkmain.h"
#include "link/lkarea.h"
#include "model/lksym.h"
#include "testutil.h"

namespace {

struct Link {
  int status = -1;
  std::string err;
  std::vector<uint8_t> data, used;
  uint32_t text_end = 0;
};

Link link_in_process(std::vector<std::string> args) {
  link_reset_all();
  args.insert(args.begin(), "norvel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Link r;
  testing::internal::CaptureStderr();
  try {
    r.status = lkmain_run(static_cast<int>(argv.size()), argv.data());
  } catch (const LinkExit& e) {
    r.status = e.status;
  }
  diag_run_cleanups();  // as the program entry does: the library pass's file goes
  r.err = testing::internal::GetCapturedStderr();
  if (MemoryMap* m = find_memory_map(0)) {
    r.data = m->data;
    r.used = m->used;
  }
  sym_find_value("__text_end", &r.text_end);
  return r;
}

// early.o: a text symbol lies before __text_start, so moving the symbols
// fails after the run has rewritten a vector and produced the new text.
TEST(Rollback, FailedSymbolMoveLeavesImageVectorsAndSymbols) {
  ScratchDir dir;
  const std::string obj = fixture("fixtures/early.o");
  Link plain = link_in_process({"-R", "-btext=0x1100", "-o", dir.file("plain"), obj});
  ASSERT_EQ(plain.status, 0) << plain.err;
  Link comp = link_in_process({"-R", "-O", "-btext=0x1100", "-o", dir.file("comp"), obj});
  EXPECT_EQ(comp.status, 1);
  EXPECT_EQ(comp.err,
            "36 bytes before Code Compression, 30 after. 16% reduction.\n"
            "Internal Error - lookup target out of range.\n"
            "Code Compressor optimizer not run.\n");
  EXPECT_EQ(comp.data, plain.data);
  EXPECT_EQ(comp.used, plain.used);
  EXPECT_EQ(comp.data[0xFFE4] | comp.data[0xFFE5] << 8, 0x110E);
  EXPECT_EQ(comp.text_end, plain.text_end);
  EXPECT_EQ(compressor_state.regions->compressed, nullptr);
}

}  // namespace

namespace {

// The fix-up exerciser linked without compression, its text marked and
// decoded the way the compressor's search sees it; null when the link fails.
CodeRegion* decoded_features_text(ScratchDir& dir) {
  const std::string fx = std::string(NORVEL_SOURCE_DIR) + "/tests/e2e/compress_fixtures";
  Link plain = link_in_process({"-L", fx, "-bdata:0x0200", "-blit:0x1100.0xFFDF", "-d__stack_top=0x0A00", "-o",
                                dir.file("features"), fx + "/features.o"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  CompressorRegions* rg = compressor_regions();
  if (plain.status != 0 || rg == nullptr) return nullptr;
  CodeRegion* text = rg->text;
  testing::internal::CaptureStderr();
  mark_vector_targets(rg->vectors, rg->func_lit, text);
  mark_code_blocks(text);
  disassemble_region(text, nullptr);
  testing::internal::GetCapturedStderr();
  return text;
}

// The search's shortcut must never say yes where occurrence_ok says no, on
// real code: every aligned stretch of 8 to 254 bytes of the fix-up exerciser.
TEST(PlainOccurrence, AgreesWithOccurrenceOk) {
  ScratchDir dir;
  CodeRegion* text = decoded_features_text(dir);
  ASSERT_NE(text, nullptr);
  std::vector<uint32_t> special = count_special_bytes(text);
  unsigned plain_yes = 0, ok_yes = 0;
  for (uint32_t first = 0; first < text->size; first += 2)
    for (uint32_t len = 8; len < 256 && first + len <= text->size; len += 2) {
      bool fast = plain_occurrence(text, special, first, first + len - 1);
      int ok = occurrence_ok(text, first, first + len - 1);
      if (fast) {
        EXPECT_EQ(ok, 1) << first << "+" << len;
      }
      plain_yes += fast;
      ok_yes += ok;
    }
  EXPECT_GT(plain_yes, 50u);      // the shortcut does answer
  EXPECT_GE(ok_yes, plain_yes);   // and leaves the rest to occurrence_ok
}

// The bits the search keeps say what the counts say, and a refused stretch
// is one occurrence_ok turns down, on the same real code.
TEST(PlainOccurrence, MarksAgreeWithCountsAndOccurrenceOk) {
  ScratchDir dir;
  CodeRegion* text = decoded_features_text(dir);
  ASSERT_NE(text, nullptr);
  std::vector<uint32_t> special = count_special_bytes(text);
  ByteMarks marks = mark_special_bytes(text);
  unsigned refused = 0, left = 0;
  for (uint32_t first = 0; first < text->size; first += 2)
    for (uint32_t len = 2; len < 256 && first + len <= text->size; len += 2) {
      const uint32_t last = first + len - 1;
      EXPECT_EQ(plain_occurrence(text, marks, first, last), plain_occurrence(text, special, first, last))
          << first << "+" << len;
      const int ok = occurrence_ok(text, first, last);
      if (refused_occurrence(marks, first, last)) {
        EXPECT_EQ(ok, 0) << first << "+" << len;
        ++refused;
      } else {
        left += ok == 0;
      }
    }
  EXPECT_GT(refused, 100u);  // the bits do turn stretches down
  EXPECT_GT(left, 0u);       // and leave jumps, targets and stack changes to occurrence_ok
  // Past the end of the text there is nothing to refuse.
  EXPECT_FALSE(refused_occurrence(marks, text->size + 64, text->size + 70));
}

}  // namespace

namespace {

// The search's answer from the marks is occurrence_ok's, on real code, for
// every stretch the search can ask about: jumps to private and to shared
// targets, targets inside, pushes and pops, calls and returns.
TEST(PlainOccurrence, MarkedAnswerIsOccurrenceOks) {
  ScratchDir dir;
  CodeRegion* text = decoded_features_text(dir);
  ASSERT_NE(text, nullptr);
  ByteMarks marks = mark_special_bytes(text);
  unsigned asked = 0, yes = 0, yes_with_jump = 0, yes_with_push = 0;
  for (uint32_t first = 0; first < text->size; first += 2)
    for (uint32_t len = 8; len < 256 && first + len <= text->size; len += 2) {
      const uint32_t last = first + len - 1;
      if ((text->infos[first].attrs & BI_CONT) || (last + 1 < text->size && (text->infos[last + 1].attrs & BI_CONT)))
        continue;
      const int ok = occurrence_ok(text, first, last);
      ASSERT_EQ(marked_occurrence_ok(text, marks, first, last), ok) << first << "+" << len;
      ++asked;
      if (ok != 1) continue;
      ++yes;
      bool jump = false, push = false;
      for (uint32_t b = first; b <= last; ++b) {
        jump |= (text->infos[b].flags & BI_JUMP) != 0;
        push |= (text->infos[b].attrs & BI_PUSH) != 0;
      }
      yes_with_jump += jump;
      yes_with_push += push;
    }
  EXPECT_GT(asked, 1000u);
  EXPECT_GT(yes, 50u);
  EXPECT_GT(yes_with_jump, 0u);  // a body with a jump to a private target
  EXPECT_GT(yes_with_push, 0u);  // and one with balanced pushes and pops
}

}  // namespace
