// The expression evaluator of -b and -d, and the -d definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ExprState {
  std::vector<std::string> global_defs;  // -d texts in command-line order
};
extern ExprState expr_state;

void expr_reset();

uint32_t expr_eval(int level);
uint32_t expr_term();
int op_precedence(int c);
int char_value();

void sym_add_global_def(const char* text);
void sym_apply_globals();
