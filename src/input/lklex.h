// The scanner shared by object-file records and command-line definitions.
#pragma once

#include <cstdint>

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
void lex_set_text(const char* text);
void lex_skip_to_end();  // the cursor to the end of the text
void lex_set_radix(int radix);
void lex_set_high_byte_first(bool high_first);

int lex_class(int c);  // CC_ bits of a character (0 for bytes >= 128)
int lex_getc();
void lex_ungetc(int c);
int lex_skip_blanks();
bool lex_more();
int lex_record_letter();
void lex_name(char* buffer, int first = -1);  // buffer is a LexName
void lex_skip_name(int first = -1);
uint32_t lex_number();

int digit_value(int c, int radix);
