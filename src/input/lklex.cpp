// The scanner and the expression evaluator.
//
// One cursor walks one zero-terminated text in place: an object-file line
// handed over by the reader, or the text of a -b / -d definition.  Record
// fields are plain numbers in the current record radix; full expressions
// (operators, radix prefixes, character constants and symbols) appear only in
// the definitions.
//
// The evaluator is a precedence climber: expr_eval(level) reads one term and
// then keeps absorbing binary operators whose strength is above `level`,
// evaluating each right operand at the operator's own strength, so operators
// of equal strength associate to the left.  Unary operators evaluate their
// operand at level 100, which admits no binary operator: -2*3 is (-2)*3.
//
// Errors never stop the evaluation: they are counted, the message file names
// the command input, and the expression goes on with a stated value.  A
// malformed shift operator abandons the rest of the text (the cursor jumps to
// its end), so that no enclosing level reads on from a half-understood
// operator.  Division and remainder by zero are reported the same way and give
// 0 instead of trapping.
#include "input/lklex.h"

#include <cstring>

#include "driver/lkdiag.h"
#include "link/lksym.h"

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

// Message file names of the evaluator's errors.  The two forms differ in the
// closing parenthesis; tools that read the standard error stream match them
// as they are.
constexpr const char* COMMAND_INPUT = "(command input";
constexpr const char* COMMAND_INPUT_CLOSED = "(command input)";

// Gives up on the rest of the text after an error that leaves the operator
// structure unclear.
void abandon_text() { lex_state.lex_cursor += std::strlen(lex_state.lex_cursor); }

uint32_t combine(int op, uint32_t left, uint32_t right) {
  switch (op) {
    case '+': return left + right;
    case '-': return left - right;
    case '*': return left * right;
    case '/':
    case '%':
      if (right == 0) {
        set_message_file(COMMAND_INPUT);
        link_error("invalid expression");
        return 0;
      }
      return op == '/' ? left / right : left % right;
    case '&': return left & right;
    case '|': return left | right;
    case '^': return left ^ right;
    case '<': return left << (right & 31);
    case '>': return left >> (right & 31);
  }
  return left;
}

}  // namespace

void lex_reset() { lex_state = LexState{}; }

void lex_set_text(const char* text) { lex_state.lex_cursor = text ? text : ""; }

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

int op_precedence(int c) {
  switch (c) {
    case '*':
    case '/':
    case '%': return 10;
    case '+':
    case '-': return 7;
    case '<':
    case '>': return 5;
    case '^': return 4;
    case '&': return 3;
    case '|': return 1;
  }
  return 0;
}

uint32_t expr_eval(int level) {
  uint32_t value = expr_term();
  for (;;) {
    int op = lex_skip_blanks();
    int strength = op_precedence(op);
    if (!(lex_class(op) & CC_OPER) || strength <= level) {
      lex_ungetc(op);
      return value;
    }
    if (op == '<' || op == '>') {
      if (lex_getc() != op) {
        set_message_file(COMMAND_INPUT);
        link_error("invalid expression");
        abandon_text();
        return value;
      }
    }
    uint32_t right = expr_eval(strength);
    value = combine(op, value, right);
  }
}

int char_value() {
  int c = lex_getc();
  if (c == 0) return 255;
  if (c != '\\') return c;
  c = lex_getc();
  switch (c) {
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
  }
  if (c >= '0' && c <= '7') {
    int value = c - '0';
    for (int digits = 1; digits < 3; ++digits) {
      c = lex_getc();
      if (c < '0' || c > '7') {
        lex_ungetc(c);
        break;
      }
      value = value * 8 + (c - '0');
    }
    return value;
  }
  return c;
}

uint32_t expr_term() {
  int c = lex_skip_blanks();
  if (c == '#') c = lex_skip_blanks();

  if (c == '(') {
    uint32_t value = expr_eval(0);
    if (lex_skip_blanks() != ')') {
      set_message_file(COMMAND_INPUT_CLOSED);
      link_error("missing delimiter");
    }
    return value;
  }
  if (c == '-') return 0u - expr_eval(100);
  if (c == '~') return ~expr_eval(100);
  if (c == '\'') return static_cast<uint32_t>(char_value()) & 0xff;
  if (c == '"') {
    uint32_t a = static_cast<uint32_t>(char_value()) & 0xff;
    uint32_t b = static_cast<uint32_t>(char_value()) & 0xff;
    return lex_state.high_byte_first ? a * 256 + b : b * 256 + a;
  }
  if (c == '<') return expr_eval(100) & 0xff;
  if (c == '>') return (expr_eval(100) >> 8) & 0xff;

  if (lex_class(c) & CC_DIGIT) {
    int radix = 10;
    uint32_t value = 0;
    if (c == '0') {
      int next = lex_getc();
      switch (next) {
        case 'x': case 'X': case 'h': case 'H': radix = 16; break;
        case 'b': case 'B': radix = 2; break;
        case 'o': case 'O': case 'q': case 'Q': case '@': radix = 8; break;
        case 'd': case 'D': radix = 10; break;
        default: lex_ungetc(next); break;
      }
      c = lex_getc();
    }
    for (int d; (d = digit_value(c, radix)) >= 0; c = lex_getc())
      value = value * static_cast<uint32_t>(radix) + static_cast<uint32_t>(d);
    lex_ungetc(c);
    return value;
  }

  if (lex_class(c) & CC_NAME) {
    LexName name;
    lex_name(name, c);
    if (const Symbol* sym = sym_lookup(name, false)) return sym_value(sym);
    set_message_file(COMMAND_INPUT);
    link_error("undefined symbol '%s'", name);
    return 0;
  }
  // Anything else is consumed and counts as 0; the end of the text stays.
  return 0;
}
