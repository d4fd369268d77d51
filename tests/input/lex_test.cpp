/*
 * Runs short texts through the expression evaluator and the lexer's cursor calls, then checks the
 * value, the number of errors and where reading stopped. The lexer works directly on the caller's
 * buffer: lex_set_text() points the shared lex_state.lex_cursor at it, and later calls move that
 * cursor. Most expression checks go through eval(), which reads its results back from lex_state
 * and diag_state. The fixture resets the linker's state before each test, so a radix or byte order
 * set in one does not reach the next.
 */
#include <gtest/gtest.h>

#include <string_view>

#include <cstring>
#include <string>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "input/lklex.h"
#include "link/lkexpr.h"
#include "model/lksym.h"

namespace {

struct Eval {
  uint32_t value;
  // Errors of this evaluation alone, not the running total.
  int errors;
  std::string message_file;  // empty when none is set
  std::string rest;          // text the expression left unread
};

class LexTest : public ::testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }

  Eval eval(const char* text) {
    // The cursor points into this string after eval() returns, so the text is kept in the fixture
    // and not in a local.
    text_ = text;
    lex_set_text(text_.c_str());
    // error_count keeps growing across evaluations within a test, so the difference is what
    // counts.
    int before = diag_state.error_count;
    testing::internal::CaptureStderr();
    uint32_t v = expr_eval(0);
    testing::internal::GetCapturedStderr();
    return {v, diag_state.error_count - before, diag_state.message_file.value_or(""),
            lex_state.lex_cursor};
  }

  std::string text_;
};

// Each row tells one grouping from another. 6&3^1 is 6&(3^1) = 2, where (6&3)^1 would give 3;
// 16>>2>>1 is 2 from the left, but 8 from the right. Arithmetic is unsigned and 32 bits wide: -1/2
// halves 0xFFFFFFFF, and 0x10000*0x10000 wraps to 0 before 3 is added. A shift by 33 acts as a
// shift by 1. A leading > or < takes the high or low byte.
TEST_F(LexTest, OperatorsBindAndAssociateAsDocumented) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"1+2*3", 7},        {"2*3+1", 7},           {"7-2-1", 4},
      {"1<<4|1", 17},      {"6&3^1", 2},           {"16>>2>>1", 2},
      {"(1+2)*3", 9},      {"-1", 0xFFFFFFFFu},    {"-1/2", 0x7FFFFFFFu},
      {"-2*3", 0u - 6},    {"~0", 0xFFFFFFFFu},    {"-1%7", 0xFFFFFFFFu % 7},
      {"1<<33", 2},        {"#5 + #6", 11},        {" 2 * ( 3 + 4 ) ", 14},
      {">0x1234", 0x12},   {"<0x1234", 0x34},      {"0x10000*0x10000+3", 3},
      {"10|1&2", 10 | (1 & 2)},
  };
  for (const auto& c : cases) {
    Eval e = eval(c.text);
    EXPECT_EQ(e.value, c.value) << c.text;
    EXPECT_EQ(e.errors, 0) << c.text;
  }
}

// A leading zero alone does not mean octal, so 019 is 19. Digits are read up to the first one the
// radix lacks: 0b102 gives binary 10, which is 2, and 0x with no digits gives 0.
TEST_F(LexTest, RadixPrefixes) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0x1F", 31}, {"0X1f", 31}, {"0h1F", 31}, {"0H1F", 31}, {"31", 31},  {"0b101", 5},
      {"0B101", 5}, {"0o17", 15}, {"0O17", 15}, {"0q17", 15}, {"0Q17", 15}, {"0@17", 15},
      {"0d19", 19}, {"0D19", 19}, {"019", 19},  {"0", 0},     {"0x", 0},    {"0b102", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text).value, c.value) << c.text;
}

TEST_F(LexTest, CharacterConstants) {
  EXPECT_EQ(eval("'A").value, 65u);
  EXPECT_EQ(eval("'\\n").value, 10u);
  EXPECT_EQ(eval("'\\101").value, 65u);
  EXPECT_EQ(eval("'\\08").value, 0u);  // octal escape stops at a non-octal digit
  EXPECT_EQ(eval("'\\\\").value, '\\' + 0u);
  EXPECT_EQ(eval("'\\''").value, '\'' + 0u);
  EXPECT_EQ(eval("'").value, 255u);  // end of text
  EXPECT_EQ(eval("'\\t'+1").value, 9u);  // the closing quote ends the expression
  // Setting new text leaves the byte order alone, so it holds for the next eval(). A is 0x41 and B
  // is 0x42; the flag decides which one lands in the upper byte.
  lex_state.high_byte_first = true;
  EXPECT_EQ(eval("\"AB").value, 0x4142u);
  lex_state.high_byte_first = false;
  EXPECT_EQ(eval("\"AB").value, 0x4241u);
}

TEST_F(LexTest, ErrorsAreCountedAndEvaluationGoesOn) {
  Eval e = eval("1<2");
  EXPECT_EQ(e.value, 1u);
  EXPECT_EQ(e.errors, 1);
  EXPECT_EQ(e.message_file, "(command input");

  // The rest of the text is abandoned, at every level.
  e = eval("1|2<-3");
  EXPECT_EQ(e.value, 3u);
  EXPECT_EQ(e.errors, 1);
  EXPECT_EQ(e.rest, "");

  e = eval("(1+2");
  EXPECT_EQ(e.value, 3u);
  EXPECT_EQ(e.errors, 1);
  EXPECT_EQ(e.message_file, "(command input)");

  // An undefined name costs one error and counts as 0, so the sum is still 1.
  e = eval("nosuch+1");
  EXPECT_EQ(e.value, 1u);
  EXPECT_EQ(e.errors, 1);
  EXPECT_EQ(e.message_file, "(command input");
}

TEST_F(LexTest, DivisionByZeroIsAnErrorNotATrap) {
  for (const char* text : {"5/0", "5%0", "5/(2-2)"}) {
    Eval e = eval(text);
    EXPECT_EQ(e.value, 0u) << text;
    EXPECT_EQ(e.errors, 1) << text;
    EXPECT_EQ(e.message_file, "(command input") << text;
  }
  // The failed division yields 0 and the rest is still evaluated: 0+4.
  EXPECT_EQ(eval("5/0+4").value, 4u);
}

TEST_F(LexTest, TextAfterAnExpressionIsLeftForTheCaller) {
  Eval e = eval("0x1100.0x1fff");
  EXPECT_EQ(e.value, 0x1100u);
  EXPECT_EQ(e.rest, ".0x1fff");
  e = eval("12  : 4");
  EXPECT_EQ(e.rest, ": 4");  // blanks after the expression are skipped
  e = eval("");
  EXPECT_EQ(e.value, 0u);
  EXPECT_EQ(e.errors, 0);
}

TEST_F(LexTest, SymbolsInExpressions) {
  Symbol* s = sym_lookup("base", true);
  // The symbol is defined by hand, with no object file read; 0x200>>8 is then 2.
  s->flags = SYM_DEF | SYM_ABS;
  s->value = 0x200;
  EXPECT_EQ(eval("base+2").value, 0x202u);
  EXPECT_EQ(eval("(base>>8)&0xff").value, 2u);

  // Only the first 128 characters of a name take part in the lookup.
  std::string long_name = std::string(128, 'n');
  Symbol* l = sym_lookup(long_name.c_str(), true);
  l->flags = SYM_DEF | SYM_ABS;
  l->value = 7;
  std::string text = long_name + "extra";
  EXPECT_EQ(eval(text.c_str()).value, 7u);
  EXPECT_EQ(eval(text.c_str()).errors, 0);
}

// Record numbers take their radix from lex_state, with no prefix in the text.
TEST_F(LexTest, RecordFieldsUseTheRecordRadix) {
  lex_state.radix = 16;
  lex_set_text(" 1A 2f");
  EXPECT_EQ(lex_number(), 26u);
  EXPECT_EQ(lex_number(), 0x2fu);
  EXPECT_FALSE(lex_more());

  lex_set_text(" -5");
  // A sign is no part of a record number: the blank is skipped, the result is 0 and the cursor
  // stays on the minus.
  EXPECT_EQ(lex_number(), 0u);
  EXPECT_STREQ(lex_state.lex_cursor, "-5");

  lex_state.radix = 8;
  lex_set_text("178");
  // Octal 17 is 15; the 8 is no octal digit and stays unread.
  EXPECT_EQ(lex_number(), 15u);
  EXPECT_STREQ(lex_state.lex_cursor, "8");
}

TEST_F(LexTest, DigitValues) {
  EXPECT_EQ(digit_value('f', 16), 15);
  EXPECT_EQ(digit_value('F', 16), 15);
  EXPECT_EQ(digit_value('g', 16), -1);
  EXPECT_EQ(digit_value('9', 10), 9);
  EXPECT_EQ(digit_value('a', 10), -1);
  EXPECT_EQ(digit_value('8', 8), -1);
  EXPECT_EQ(digit_value('2', 2), -1);
  EXPECT_EQ(digit_value('1', 2), 1);
  // 1 is less than 7, yet the result is -1: being below the radix is not enough.
  EXPECT_EQ(digit_value('1', 7), -1);
  EXPECT_EQ(digit_value(0xE9, 16), -1);  // bytes above 127 belong to no class
}

TEST_F(LexTest, CursorNeverPassesTheEndOfText) {
  lex_set_text("a");
  EXPECT_EQ(lex_getc(), 'a');
  EXPECT_EQ(lex_getc(), 0);
  EXPECT_EQ(lex_getc(), 0);
  lex_ungetc(0);  // giving back the end is a no-op
  EXPECT_EQ(lex_getc(), 0);
  // One step back reaches the letter again only because the repeated reads at the end did not move
  // the cursor.
  lex_ungetc('a');
  EXPECT_EQ(lex_getc(), 'a');
}

TEST_F(LexTest, RecordLetterAndMore) {
  lex_set_text("   ");
  EXPECT_EQ(lex_record_letter(), 0);
  lex_set_text("  ; comment");
  EXPECT_EQ(lex_record_letter(), 0);
  lex_set_text("\tT 00 01");
  EXPECT_EQ(lex_record_letter(), 'T');
  EXPECT_TRUE(lex_more());
  lex_set_text("  ;x");
  EXPECT_FALSE(lex_more());
  lex_set_text("\r");
  EXPECT_TRUE(lex_more());  // only space and tab are blanks
}

TEST_F(LexTest, NamesAreCutAndZeroFilled) {
  LexName buf;
  // Filling the buffer with a non-zero byte exposes any tail byte that lex_name() fails to clear.
  std::memset(buf, 'x', sizeof buf);
  lex_set_text("  _ab.c$1+rest");
  // -1 means that no first character has been read yet, so the name starts after the blanks at the
  // cursor.
  lex_name(buf, -1);
  EXPECT_STREQ(buf, "_ab.c$1");
  for (size_t i = std::strlen(buf); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0);
  EXPECT_STREQ(lex_state.lex_cursor, "+rest");

  std::string long_text = std::string(200, 'q') + " next";
  lex_set_text(long_text.c_str());
  lex_name(buf, -1);
  // Only 128 characters are stored, but all 200 are consumed; otherwise the leftover would be read
  // as the next field.
  EXPECT_EQ(std::strlen(buf), 128u);
  EXPECT_STREQ(lex_state.lex_cursor, " next");

  // The given first character is taken whatever its class.
  lex_set_text("bc d");
  lex_name(buf, '=');
  EXPECT_STREQ(buf, "=bc");

  lex_set_text("");
  lex_name(buf, -1);
  EXPECT_STREQ(buf, "");

  lex_set_text("word 12");
  lex_skip_name(-1);
  EXPECT_EQ(lex_number(), 12u);
}

// lex_name(), lex_name_in_place() and lex_skip_name() must agree on where a name ends. The cases
// include names that cross the length limit, empty and blank texts, and bytes above 127.
TEST_F(LexTest, NameInPlaceIsTheNameLexNameStores) {
  const std::string long_name = std::string(200, 'q');
  const std::string cases[] = {"  _ab.c$1+rest", "x", "", "   ", "\t;comment", "=bc d", long_name + " next",
                               std::string(127, 'a') + "bc", "9lives here", "a\tb", "\x80name"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    LexName want;
    lex_set_text(text.c_str());
    lex_name(want, -1);
    const char* want_cursor = lex_state.lex_cursor;
    lex_set_text(text.c_str());
    const std::string_view got = lex_name_in_place();
    EXPECT_EQ(got, std::string_view(want));
    // This compares addresses, not characters, which works because both readings start from the
    // same buffer.
    EXPECT_EQ(lex_state.lex_cursor, want_cursor);
    EXPECT_LE(got.size(), size_t{LEX_NAME_MAX});
    lex_set_text(text.c_str());
    lex_skip_name(-1);
    EXPECT_EQ(lex_state.lex_cursor, want_cursor);
    // With the first character given, both take the name from the cursor on.
    lex_set_text(text.c_str());
    lex_name(want, '=');
    want_cursor = lex_state.lex_cursor;
    lex_set_text(text.c_str());
    lex_skip_name('=');
    EXPECT_EQ(lex_state.lex_cursor, want_cursor);
  }
}

}  // namespace

namespace {

TEST(LexRobustness, RandomTextNeverRunsPastItsEnd) {
  const char alphabet[] = "0123456789xXbBoOqQdDhH@abcfnrt_.$()#'\"\\<>+-*/%&|^~ \t;:=\x80\xff";
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  unsigned seed = 12345;
  // The upper bits are used because the low bits of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  testing::internal::CaptureStderr();
  for (int round = 0; round < 5000; ++round) {
    link_reset_all();
    std::string text;
    // Texts have 0 to 23 characters; the -1 leaves out the terminating zero of the alphabet.
    for (unsigned n = next() % 24; n > 0; --n) text += alphabet[next() % (sizeof alphabet - 1)];
    lex_state.high_byte_first = round % 2;
    lex_set_text(text.c_str());
    const char* end = text.c_str() + text.size();
    // Evaluate until the text is used up, as the definition readers do.
    for (int guard = 0; guard < 100 && *lex_state.lex_cursor; ++guard) {
      expr_eval(0);
      // The lower bound catches a character given back once too often at the start of the text.
      ASSERT_GE(lex_state.lex_cursor, text.c_str()) << text;
      ASSERT_LE(lex_state.lex_cursor, end) << text;
      // Stepping over the character that stopped the evaluator guarantees progress, so 23
      // characters at most are used up well within 100 turns.
      if (*lex_state.lex_cursor) lex_getc();
    }
    EXPECT_EQ(*lex_state.lex_cursor, 0) << text;
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
