// The expression evaluator of -b and -d, and the -d definitions.
//
// Expressions are read through the scanner of input/lklex from the text of a
// definition; symbols are looked up in the global table.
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
#include "link/lkexpr.h"

#include <cstring>

#include "base/lkdiag.h"
#include "input/lklex.h"
#include "model/lksym.h"

ExprState expr_state;

namespace {

// Message file names of the evaluator's errors.  The two forms differ in the
// closing parenthesis; tools that read the standard error stream match them
// as they are.
constexpr const char* COMMAND_INPUT = "(command input";
constexpr const char* COMMAND_INPUT_CLOSED = "(command input)";

// Gives up on the rest of the text after an error that leaves the operator
// structure unclear.
void abandon_text() { lex_skip_to_end(); }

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

void expr_reset() { expr_state = ExprState{}; }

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

namespace {
struct DepthGuard {
  DepthGuard() { ++expr_state.depth; }
  ~DepthGuard() { --expr_state.depth; }
};
}  // namespace

uint32_t expr_eval(int level) {
  DepthGuard guard;
  if (expr_state.depth > EXPR_NESTING_MAX) {
    set_message_file(COMMAND_INPUT);
    link_error("expression too deeply nested");
    abandon_text();
    return 0;
  }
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

void sym_add_global_def(const char* text) { expr_state.global_defs.emplace_back(text); }

void sym_apply_globals() {
  // While set, a symbol whose area has no address yet is refused rather than
  // read as an offset from zero.
  sym_set_cmdline_eval(true);
  for (const std::string& text : expr_state.global_defs) {
    lex_set_text(text.c_str());
    LexName name;
    lex_name(name);
    int sep = lex_skip_blanks();
    if (sep != '=' && sep != ':') {
      link_error("no '=' or ':' in global expression");
      continue;
    }
    // The expression is evaluated before the name is entered, so that
    // "-d x=x+1" with no other x reports x as undefined instead of reading
    // the empty symbol it would otherwise have just created.
    uint32_t value = expr_eval(0);
    Symbol* s = sym_lookup(name, true);
    if (s->flags & SYM_DEF) {
      link_error("redefinition of symbol '%s'", s->name.c_str());
      s->segment = nullptr;
    }
    s->value = value;
    s->flags |= SYM_DEF | SYM_ABS;
  }
  sym_set_cmdline_eval(false);
}
