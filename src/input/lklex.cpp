// The scanner.
//
// One cursor walks one zero-terminated text in place: an object-file line
// handed over by the reader, or the text of a -b / -d definition.  Record
// fields are plain numbers in the current record radix; full expressions
// (operators, radix prefixes, character constants and symbols) appear only in
// the definitions, which the evaluator of link/lkexpr reads through this
// scanner.
#include "input/lklex.h"

#include <cstring>

#include "base/lkdiag.h"

LexState lex_state;

namespace {

// Character classes of the 128 ASCII codes; bytes from 128 on have none.
struct ClassTable {
  unsigned char bits[128] = {};
  constexpr ClassTable() {
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= CC_NAME;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= CC_NAME;
    bits['$'] |= CC_NAME;
    bits['.'] |= CC_NAME;
    bits['_'] |= CC_NAME;
    for (int c = '0'; c <= '9'; ++c) bits[c] |= CC_DIGIT | CC_DEC | CC_HEX;
    for (int c = '0'; c <= '7'; ++c) bits[c] |= CC_OCT;
    bits['0'] |= CC_BIN;
    bits['1'] |= CC_BIN;
    for (int c = 'A'; c <= 'F'; ++c) bits[c] |= CC_HEX;
    for (int c = 'a'; c <= 'f'; ++c) bits[c] |= CC_HEX;
    for (const char* p = "%&*+-/<>^|"; *p; ++p) bits[static_cast<unsigned char>(*p)] |= CC_OPER;
  }
};
constexpr ClassTable CLASS_TABLE;

}  // namespace

void lex_reset() { lex_state = LexState{}; }

void lex_set_text(const char* text) { lex_state.lex_cursor = text ? text : ""; }

void lex_skip_to_end() { lex_state.lex_cursor += std::strlen(lex_state.lex_cursor); }

void lex_set_radix(int radix) { lex_state.radix = radix; }

void lex_set_high_byte_first(bool high_first) { lex_state.high_byte_first = high_first; }

int lex_class(int c) { return c >= 0 && c < 128 ? CLASS_TABLE.bits[c] : 0; }

int lex_getc() {
  int c = static_cast<unsigned char>(*lex_state.lex_cursor);
  if (c != 0) ++lex_state.lex_cursor;
  return c;
}

void lex_ungetc(int c) {
  if (c != 0) --lex_state.lex_cursor;
}

int lex_skip_blanks() {
  int c;
  do c = lex_getc();
  while (c == ' ' || c == '\t');
  return c;
}

bool lex_more() {
  int c = lex_skip_blanks();
  lex_ungetc(c);
  return c != 0 && c != ';';
}

int lex_record_letter() {
  int c = lex_skip_blanks();
  return c == ';' ? 0 : c;
}

namespace {
// Reads a name starting with `first` (or the next non-blank character) and
// stores up to LEX_NAME_MAX characters of it when `buffer` is given.
void read_name(char* buffer, int first) {
  int c = first < 0 ? lex_skip_blanks() : first;
  int n = 0;
  // The first character is taken whatever its class; the end of the text
  // yields an empty name.
  if (c != 0) {
    if (buffer) buffer[n] = static_cast<char>(c);
    ++n;
    for (;;) {
      c = lex_getc();
      if (!(lex_class(c) & (CC_NAME | CC_DIGIT))) break;
      if (n < LEX_NAME_MAX) {
        if (buffer) buffer[n] = static_cast<char>(c);
        ++n;
      }
    }
    lex_ungetc(c);
  }
  if (buffer) std::memset(buffer + n, 0, sizeof(LexName) - n);
}
}  // namespace

void lex_name(char* buffer, int first) { read_name(buffer, first); }

void lex_skip_name(int first) { read_name(nullptr, first); }

int digit_value(int c, int radix) {
  int cls = lex_class(c);
  switch (radix) {
    case 16:
      if (!(cls & CC_HEX)) return -1;
      if (c >= 'a') return c - 'a' + 10;
      if (c >= 'A') return c - 'A' + 10;
      return c - '0';
    case 10: return cls & CC_DEC ? c - '0' : -1;
    case 8: return cls & CC_OCT ? c - '0' : -1;
    case 2: return cls & CC_BIN ? c - '0' : -1;
  }
  return -1;
}

uint32_t lex_number() {
  uint32_t value = 0;
  int c = lex_skip_blanks();
  for (int d; (d = digit_value(c, lex_state.radix)) >= 0; c = lex_getc())
    value = value * static_cast<uint32_t>(lex_state.radix) + static_cast<uint32_t>(d);
  lex_ungetc(c);
  return value;
}
