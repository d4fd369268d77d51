// The scanner shared by object-file records and command-line definitions.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/lkmodel.h"

enum : unsigned char {
  CC_NAME = 1,
  CC_DIGIT = 2,
  CC_OPER = 4,
  CC_BIN = 8,
  CC_OCT = 16,
  CC_DEC = 32,
  CC_HEX = 64,
};

struct LexState {
  const char* lex_cursor = "";  // next character; the text ends at a zero
  int radix = 10;               // of record fields
  bool high_byte_first = false; // byte order of 16-bit record values
};
extern LexState lex_state;

void lex_reset();
// Inline: the reader sets the text of every line of both passes.
inline void lex_set_text(const char* text) { lex_state.lex_cursor = text ? text : ""; }
void lex_skip_to_end();  // the cursor to the end of the text
// Inline: every module sets them with its radix record, in both passes.
inline void lex_set_radix(int radix) { lex_state.radix = radix; }
inline void lex_set_high_byte_first(bool high_first) { lex_state.high_byte_first = high_first; }

// The scanner's single steps are inline table lookups: the passes run them
// for every character of every record, and as calls they cost more than
// the work they do.
namespace lex_tables {

// Character classes of the 128 ASCII codes; bytes from 128 on have none.
struct ClassTable {
  unsigned char bits[256] = {};
  constexpr ClassTable() {
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= CC_NAME;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= CC_NAME;
    bits[static_cast<unsigned char>('$')] |= CC_NAME;
    bits[static_cast<unsigned char>('.')] |= CC_NAME;
    bits[static_cast<unsigned char>('_')] |= CC_NAME;
    for (int c = '0'; c <= '9'; ++c) bits[c] |= CC_DIGIT | CC_DEC | CC_HEX;
    for (int c = '0'; c <= '7'; ++c) bits[c] |= CC_OCT;
    bits[static_cast<unsigned char>('0')] |= CC_BIN;
    bits[static_cast<unsigned char>('1')] |= CC_BIN;
    for (int c = 'A'; c <= 'F'; ++c) bits[c] |= CC_HEX;
    for (int c = 'a'; c <= 'f'; ++c) bits[c] |= CC_HEX;
    for (const char* p = "%&*+-/<>^|"; *p; ++p) bits[static_cast<unsigned char>(*p)] |= CC_OPER;
  }
};
inline constexpr ClassTable CLASSES;

// The digit values of one radix (-1: no digit of it), from the class bits
// so that the two kinds of table agree.
struct DigitTable {
  signed char value[256] = {};
  constexpr explicit DigitTable(unsigned char digit_class) {
    for (int c = 0; c < 256; ++c) {
      value[c] = -1;
      if (!(CLASSES.bits[c] & digit_class)) continue;
      value[c] = static_cast<signed char>(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
    }
  }
};
inline constexpr DigitTable DIGITS2(CC_BIN), DIGITS8(CC_OCT), DIGITS10(CC_DEC), DIGITS16(CC_HEX);

}  // namespace lex_tables

// CC_ bits of a character (0 for bytes >= 128 and for negative values).
inline int lex_class(int c) { return c >= 0 && c < 256 ? lex_tables::CLASSES.bits[c] : 0; }

// The digit table of a radix, or null for a radix without one.
inline const signed char* lex_digit_table(int radix) {
  switch (radix) {
    case 16: return lex_tables::DIGITS16.value;
    case 10: return lex_tables::DIGITS10.value;
    case 8: return lex_tables::DIGITS8.value;
    case 2: return lex_tables::DIGITS2.value;
  }
  return nullptr;
}

inline int digit_value(int c, int radix) {
  const signed char* table = lex_digit_table(radix);
  return table && c >= 0 && c < 256 ? table[c] : -1;
}

inline int lex_getc() {
  int c = static_cast<unsigned char>(*lex_state.lex_cursor);
  if (c != 0) ++lex_state.lex_cursor;
  return c;
}

inline void lex_ungetc(int c) {
  if (c != 0) --lex_state.lex_cursor;
}

// The first character after blanks, the cursor behind it (unless it is the
// end).  The cursor is kept in a local while the blanks are passed rather
// than stored through the global at each character: every field and name
// of every record starts here.
//
// Fields and names are parted by a single blank nearly always; that case is
// answered first, with no loop.  (p[1] is read only behind a blank, which
// is not the text's closing zero.)
inline int lex_skip_blanks() {
  const char* p = lex_state.lex_cursor;
  if (p[0] == ' ' && static_cast<unsigned char>(p[1]) > ' ') {
    lex_state.lex_cursor = p + 2;
    return static_cast<unsigned char>(p[1]);
  }
  while (*p == ' ' || *p == '\t') ++p;
  const int c = static_cast<unsigned char>(*p);
  lex_state.lex_cursor = c != 0 ? p + 1 : p;
  return c;
}

inline bool lex_more() {
  int c = lex_skip_blanks();
  lex_ungetc(c);
  return c != 0 && c != ';';
}

// The letter of a record (0 for a comment or an empty line), the cursor
// behind it.  A record line starts with its letter nearly always, so that
// case is answered before the walk over blanks: every kept line of both
// passes comes here.
inline int lex_record_letter() {
  const char* p = lex_state.lex_cursor;
  int c = static_cast<unsigned char>(*p);
  if (c > ' ' && c != ';') {
    lex_state.lex_cursor = p + 1;
    return c;
  }
  c = lex_skip_blanks();
  return c == ';' ? 0 : c;
}

void lex_name(char* buffer, int first = -1);  // buffer is a LexName

// The next name where it lies in the text, cut to LEX_NAME_MAX characters:
// the characters lex_name(buffer) would store, without copying them or
// filling the buffer.  The reader takes every name of every record this
// way; the view lives as long as the text.
inline std::string_view lex_name_in_place() {
  int c = lex_skip_blanks();
  if (c == 0) return {};
  // The first character is taken whatever its class, as by lex_name.
  const char* start = lex_state.lex_cursor - 1;
  const char* p = lex_state.lex_cursor;
  while (lex_class(static_cast<unsigned char>(*p)) & (CC_NAME | CC_DIGIT)) ++p;
  lex_state.lex_cursor = p;
  const size_t length = static_cast<size_t>(p - start);
  return {start, length < LEX_NAME_MAX ? length : size_t{LEX_NAME_MAX}};
}

// Passes over a name as lex_name would read it (the words "size", "flags"
// and "areas" of every area and header record).
inline void lex_skip_name(int first = -1) {
  if (first < 0) {
    lex_name_in_place();
    return;
  }
  if (first == 0) return;
  const char* p = lex_state.lex_cursor;
  while (lex_class(static_cast<unsigned char>(*p)) & (CC_NAME | CC_DIGIT)) ++p;
  lex_state.lex_cursor = p;
}

// A number in the record radix after optional blanks; it stops at the first
// character that is not a digit of the radix.
inline uint32_t lex_number() {
  uint32_t value = 0;
  const uint32_t radix = static_cast<uint32_t>(lex_state.radix);
  const signed char* digits = lex_digit_table(lex_state.radix);
  int c = lex_skip_blanks();
  if (!digits) {
    lex_ungetc(c);
    return 0;
  }
  for (int d; (d = digits[c]) >= 0; c = lex_getc()) value = value * radix + static_cast<uint32_t>(d);
  lex_ungetc(c);
  return value;
}

// How a record field read: a number, no field at all (the end of the text
// or a comment), or a field that is not a number of the radix.
enum LexField { LEX_FIELD_NUMBER, LEX_FIELD_MISSING, LEX_FIELD_BAD };

// One record field: blanks, then digits of the record radix up to a blank,
// a ';' or the end of the text.  *start is where the field begins.  On
// LEX_FIELD_BAD *value is 0 and the cursor stands at the field's start when
// it does not begin with a digit, else just after its digits; on
// LEX_FIELD_MISSING it stands at the end or the ';'.  Passes 1 and 2 read
// every byte of every text record through here, so the cursor is kept in a
// local while the digits are read.
inline LexField lex_field(uint32_t* value, const char** start) {
  const char* p = lex_state.lex_cursor;
  while (*p == ' ' || *p == '\t') ++p;
  *start = p;
  lex_state.lex_cursor = p;
  *value = 0;
  unsigned char c = static_cast<unsigned char>(*p);
  if (c == 0 || c == ';') return LEX_FIELD_MISSING;
  const signed char* digits = lex_digit_table(lex_state.radix);
  if (!digits || digits[c] < 0) return LEX_FIELD_BAD;
  const uint32_t radix = static_cast<uint32_t>(lex_state.radix);
  uint32_t v = 0;
  for (int d; (d = digits[static_cast<unsigned char>(*p)]) >= 0; ++p) v = v * radix + static_cast<uint32_t>(d);
  lex_state.lex_cursor = p;
  c = static_cast<unsigned char>(*p);
  if (c != 0 && c != ' ' && c != '\t' && c != ';') return LEX_FIELD_BAD;
  *value = v;
  return LEX_FIELD_NUMBER;
}

// The common field of text, relocation and paging records: one blank, then
// two digits of the radix, then a blank or the end of the text, as the
// assembler writes them.  Pass 2 reads nearly every byte of the input's
// code in this form, so it has a path of its own: four loads and two table
// lookups rather than lex_field's loops.  Any other field (more blanks, a
// tab, a ';', another length, a bad digit) is left to lex_field, which reads
// and judges it as always.  Two digits of a radix up to 16 always fit a byte.
//
// The field at p, with `digits` the table of `radix`: its value, or -1 when
// it is not of that form.  Each byte is read only behind one that is not
// the text's closing zero.
inline int lex_byte_field_at(const char* p, const signed char* digits, int radix) {
  if (p[0] != ' ') return -1;
  const int high = digits[static_cast<unsigned char>(p[1])];
  if (high < 0) return -1;
  const int low = digits[static_cast<unsigned char>(p[2])];
  if (low < 0 || (p[3] != ' ' && p[3] != 0)) return -1;
  return high * radix + low;
}

// The field at the cursor in that form: true with its value and the cursor
// behind its digits (where lex_field leaves it); false, with the cursor not
// moved, for any other field.
inline bool lex_byte_field(uint32_t* value) {
  const signed char* digits = lex_digit_table(lex_state.radix);
  if (!digits) return false;
  const int v = lex_byte_field_at(lex_state.lex_cursor, digits, lex_state.radix);
  if (v < 0) return false;
  *value = static_cast<uint32_t>(v);
  lex_state.lex_cursor += 3;
  return true;
}

// The common forms of the reader's records are read on fast paths that look
// at the text with no cursor of their own (see lkread.cpp): these two take
// the names and numbers there, where the general path has lex_name_in_place
// and lex_field.
//
// Where the name characters from p on end.
inline const char* lex_name_chars_end(const char* p) {
  while (lex_class(static_cast<unsigned char>(*p)) & (CC_NAME | CC_DIGIT)) ++p;
  return p;
}

// The digits of the record radix at p, at least one, as lex_field reads
// them: where they end, and their value in *value; null, and no value, when
// p holds no digit (or the radix has none).
inline const char* lex_digits_at(const char* p, uint32_t* value) {
  const signed char* digits = lex_digit_table(lex_state.radix);
  if (!digits || digits[static_cast<unsigned char>(*p)] < 0) return nullptr;
  const uint32_t radix = static_cast<uint32_t>(lex_state.radix);
  uint32_t v = 0;
  for (int d; (d = digits[static_cast<unsigned char>(*p)]) >= 0; ++p)
    v = v * radix + static_cast<uint32_t>(d);
  *value = v;
  return p;
}
