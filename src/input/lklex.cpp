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

void lex_reset() { lex_state = LexState{}; }

void lex_skip_to_end() { lex_state.lex_cursor += std::strlen(lex_state.lex_cursor); }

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
    // The cursor stops at the first character that is no name character.
    const char* p = lex_state.lex_cursor;
    for (;; ++p) {
      c = static_cast<unsigned char>(*p);
      if (!(lex_class(c) & (CC_NAME | CC_DIGIT))) break;
      if (n < LEX_NAME_MAX) {
        if (buffer) buffer[n] = static_cast<char>(c);
        ++n;
      }
    }
    lex_state.lex_cursor = p;
  }
  if (buffer) std::memset(buffer + n, 0, sizeof(LexName) - n);
}
}  // namespace

void lex_name(char* buffer, int first) { read_name(buffer, first); }

