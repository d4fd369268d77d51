// STUB
#include "input/lklex.h"
LexState lex_state;
void lex_reset() { lex_state = LexState{}; }
void lex_set_text(const char* text) { lex_state.lex_cursor = text; }
int lex_class(int) { return 0; }
int lex_getc() { return 0; }
void lex_ungetc(int) {}
int lex_skip_blanks() { return 0; }
bool lex_more() { return false; }
int lex_record_letter() { return 0; }
void lex_name(char* buffer, int) { buffer[0] = 0; }
void lex_skip_name(int) {}
uint32_t lex_number() { return 0; }
uint32_t expr_eval(int) { return 0; }
uint32_t expr_term() { return 0; }
int digit_value(int, int) { return -1; }
int op_precedence(int) { return 0; }
int char_value() { return 0; }
