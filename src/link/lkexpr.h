// The expression evaluator of -b and -d, and the -d definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ExprState {
  std::vector<std::string> global_defs;  // -d texts in command-line order
  int depth = 0;                         // expr_eval calls now open
};

// Parentheses and unary operators nest by recursion; deeper than this an
// expression gets "expression too deeply nested" instead of running the
// stack out.  No hand-written -b or -d value comes near it.
constexpr int EXPR_NESTING_MAX = 1000;
extern ExprState expr_state;

void expr_reset();

uint32_t expr_eval(int level);
uint32_t expr_term();
int op_precedence(int c);
int char_value();

void sym_add_global_def(const char* text);
void sym_apply_globals();
