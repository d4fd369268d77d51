/* A small parser: a tokenizer written as a state machine over characters,
   and a recursive-descent evaluator of integer expressions with the usual
   precedence, parentheses, unary minus and the operators + - * / % << >>
   & | ^.  A second state machine checks a made-up line protocol
   ("SET name=value;" and "GET name;") and keeps a tiny variable store. */
#include <stdint.h>
#include <string.h>

#include "check.h"

/* Evaluates integer expressions and runs small SET/GET lines, checking both against expected
   results. For an expression, evaluate() loads the first token, parse_expr and parse_primary call
   each other and fetch tokens through next_token, and apply() does the arithmetic. Trouble is
   noted in the shared flag `error` while parsing goes on, and evaluate() reports it at the end.
   run_line() works apart from this, on characters directly, and its variables outlive the call, so
   the order of the lines in main matters. */
CHECK_STATE;

volatile int32_t parse_results[12];

enum token_kind { T_END, T_NUM, T_OP, T_LPAREN, T_RPAREN, T_ERROR };

/* Holds the current token and, in p, the place where reading goes on. value counts for T_NUM and
   op for T_OP; otherwise they may be left over from an earlier token. */
struct lexer {
  const char *p;
  enum token_kind kind;
  int32_t value;
  char op;  /* '<' stands for "<<", '>' for ">>" */
};

enum lex_state { S_START, S_NUMBER, S_HEX, S_SHIFT, S_DONE };

static int strchr_small(const char *set, char c) {
  for (; *set; set++)
    if (*set == c) return 1;
  return 0;
}

/* Looks at one character per round. At the end of the text, or at a character it does not know, p
   stays put, so a further call reports the same token again. */
static void next_token(struct lexer *lx) {
  enum lex_state state = S_START;
  int32_t value = 0;
  char first = 0;
  for (;;) {
    char c = *lx->p;
    switch (state) {
      case S_START:
        if (c == ' ' || c == '\t') {
          lx->p++;
        } else if (c == '0' && (lx->p[1] == 'x' || lx->p[1] == 'X')) {
          lx->p += 2;
          state = S_HEX;
        } else if (c >= '0' && c <= '9') {
          /* The digit is not consumed here, so S_NUMBER reads it as the first of the number. */
          state = S_NUMBER;
        } else if (c == '<' || c == '>') {
          first = c;
          lx->p++;
          state = S_SHIFT;
        } else if (c == '\0') {
          lx->kind = T_END;
          return;
        } else if (c == '(' || c == ')') {
          lx->kind = c == '(' ? T_LPAREN : T_RPAREN;
          lx->p++;
          return;
        } else if (strchr_small("+-*/%&|^", c)) {
          lx->kind = T_OP;
          lx->op = c;
          lx->p++;
          return;
        } else {
          lx->kind = T_ERROR;
          return;
        }
        break;
      case S_NUMBER:
        if (c >= '0' && c <= '9') {
          value = value * 10 + (c - '0');
          lx->p++;
        } else {
          state = S_DONE;
        }
        break;
      case S_HEX:
        if (c >= '0' && c <= '9') value = value * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f') value = value * 16 + (c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value = value * 16 + (c - 'A' + 10);
        else {
          /* Leaves before p advances: the character that ends the number belongs to the next
             token. */
          state = S_DONE;
          break;
        }
        lx->p++;
        break;
      case S_SHIFT:
        /* A single '<' or '>' is no operator here and becomes an error token. */
        if (c != first) {
          lx->kind = T_ERROR;
          return;
        }
        lx->p++;
        lx->kind = T_OP;
        lx->op = first;
        return;
      case S_DONE:
        lx->kind = T_NUM;
        lx->value = value;
        return;
    }
  }
}

/* Once set it stays set until evaluate() clears it for the next text. */
static int error;

static int32_t parse_expr(struct lexer *lx, int min_prec);

/* Higher numbers bind tighter, in C's order. They are all above 0, so a min_prec of 0 admits every
   operator. */
static int precedence(char op) {
  switch (op) {
    case '*': case '/': case '%': return 10;
    case '+': case '-': return 9;
    case '<': case '>': return 8;
    case '&': return 7;
    case '^': return 6;
    case '|': return 5;
    default: return -1;
  }
}

/* Expects its first token already loaded and, on success, leaves the token after the operand
   loaded for the caller. */
static int32_t parse_primary(struct lexer *lx) {
  if (lx->kind == T_NUM) {
    int32_t v = lx->value;
    next_token(lx);
    return v;
  }
  if (lx->kind == T_OP && lx->op == '-') {
    next_token(lx);
    /* Negates just the next operand, so -7/2 is (-7)/2 = -3. */
    return -parse_primary(lx);
  }
  if (lx->kind == T_LPAREN) {
    next_token(lx);
    int32_t v = parse_expr(lx, 0);
    if (lx->kind != T_RPAREN) error = 1;
    next_token(lx);
    return v;
  }
  error = 1;
  return 0;
}

static int32_t apply(char op, int32_t a, int32_t b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    /* Dividing by zero is undefined in C, so it is caught first and turned into an error with the
       value 0. */
    case '/': if (b == 0) { error = 1; return 0; } return a / b;
    case '%': if (b == 0) { error = 1; return 0; } return a % b;
    /* Keeps the count within 0 to 31, since shifting a 32-bit value by more is undefined. */
    case '<': return a << (b & 31);
    case '>': return a >> (b & 31);
    case '&': return a & b;
    case '^': return a ^ b;
    case '|': return a | b;
  }
  error = 1;
  return 0;
}

/* Precedence climbing. In 1+2*3 the call for the right side of + starts with 9, sees * with 10 and
   returns 6, giving 7. The comparison is strict, so an equal operator ends the right side and goes
   to the outer loop: 8-3-2 becomes (8-3)-2. */
static int32_t parse_expr(struct lexer *lx, int min_prec) {
  int32_t left = parse_primary(lx);
  while (lx->kind == T_OP && precedence(lx->op) > min_prec) {
    char op = lx->op;
    next_token(lx);
    int32_t right = parse_expr(lx, precedence(op));
    left = apply(op, left, right);
  }
  return left;
}

static int32_t evaluate(const char *text, int *failed) {
  struct lexer lx = {text, T_END, 0, 0};
  error = 0;
  next_token(&lx);
  int32_t v = parse_expr(&lx, 0);
  /* Catches text left over after a complete expression: "3 $ 4" yields 3 but stops at an error
     token. */
  if (lx.kind != T_END) error = 1;
  *failed = error;
  return v;
}

/* value is compared just when bad is 0. */
struct expr_case {
  const char *text;
  int32_t value;
  int bad;
};

static const struct expr_case cases[] = {
    {"1+2*3", 7, 0},
    {"(1+2)*3", 9, 0},
    {"100000/7", 14285, 0},
    {"-7/2", -3, 0},
    {"-7%2", -1, 0},
    {"1<<20", 1048576, 0},
    {"0x7fffffff>>3", 268435455, 0},
    {"6&3^1", 3, 0},
    {"12 | 3 & 5 ^ 6", 15, 0},
    {"2*(3+4)*(5-(6-7))", 84, 0},
    {"123456789 % 1000", 789, 0},
    {"-(-(-5))*1000000", -5000000, 0},
    {"(1+2", 0, 1},
    {"1/0", 0, 1},
    {"3 $ 4", 0, 1},
};

/* The line protocol. */
#define VARS 4
/* Names have up to seven letters plus the terminating zero. Entries below vars are in use, and
   none is ever removed. */
static char var_name[VARS][8];
static int32_t var_value[VARS];
static int vars;

enum cmd_state { C_VERB, C_NAME, C_VALUE, C_END, C_FAIL };

static int lookup(const char *name) {
  for (int i = 0; i < vars; i++)
    if (strcmp(var_name[i], name) == 0) return i;
  return -1;
}

/* Runs the commands of one line; answers the sum of the GET results, or -1
   when the line breaks the protocol. */
static int32_t run_line(const char *p) {
  enum cmd_state state = C_VERB;
  char verb[4], name[8];
  int vlen = 0, nlen = 0;
  int32_t value = 0, total = 0;
  int negative = 0;
  for (;; p++) {
    char c = *p;
    switch (state) {
      case C_VERB:
        if (c == ' ' && vlen == 3) {
          verb[3] = 0;
          state = C_NAME;
          nlen = 0;
        } else if (c >= 'A' && c <= 'Z' && vlen < 3) {
          verb[vlen++] = c;
        } else if (c == 0 && vlen == 0) {
          /* An empty line, or a blank after the last command, ends here in success. */
          return total;
        } else {
          state = C_FAIL;
        }
        break;
      case C_NAME:
        if (c >= 'a' && c <= 'z' && nlen < 7) {
          name[nlen++] = c;
        } else if (nlen > 0 && c == '=' && strcmp(verb, "SET") == 0) {
          name[nlen] = 0;
          value = 0;
          negative = 0;
          state = C_VALUE;
        } else if (nlen > 0 && c == ';' && strcmp(verb, "GET") == 0) {
          name[nlen] = 0;
          int k = lookup(name);
          if (k < 0) return -1;
          total += var_value[k];
          state = C_END;
        } else {
          state = C_FAIL;
        }
        break;
      case C_VALUE:
        if (c >= '0' && c <= '9') {
          value = value * 10 + (c - '0');
        } else if (c == '-' && value == 0 && !negative) {
          negative = 1;
        } else if (c == ';') {
          int k = lookup(name);
          if (k < 0) {
            /* A fifth name is refused, but known variables can still be set when the store is
               full. */
            if (vars == VARS) return -1;
            k = vars++;
            /* The extra byte is the terminating zero, which strcmp in lookup() needs. */
            memcpy(var_name[k], name, (size_t)nlen + 1);
          }
          var_value[k] = negative ? -value : value;
          state = C_END;
        } else {
          state = C_FAIL;
        }
        break;
      case C_END:
        if (c == ' ') {
          /* Makes room for the next verb; a blank must separate it from the ';' before. */
          vlen = 0;
          state = C_VERB;
        } else if (c == 0) {
          return total;
        } else {
          state = C_FAIL;
        }
        break;
      case C_FAIL:
        return -1;
    }
  }
}

int main(void) {
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int bad;
    int32_t v = evaluate(cases[i].text, &bad);
    check((uint32_t)bad, (uint32_t)cases[i].bad);
    if (!cases[i].bad) check((uint32_t)v, (uint32_t)cases[i].value);
    /* The first twelve cases are the valid ones, and parse_results has room for exactly those. */
    if (i < 12) parse_results[i] = v;
  }
  /* 12 + -30 gives -18. The next line overwrites abc with 100 and reads it twice. */
  check((uint32_t)run_line("SET abc=12; SET x=-30; GET abc; GET x;"), (uint32_t)-18);
  check((uint32_t)run_line("SET abc=100; GET abc; GET abc;"), 200);
  check((uint32_t)run_line("GET nothing;"), (uint32_t)-1);
  check((uint32_t)run_line("PUT a=1;"), (uint32_t)-1);
  check((uint32_t)run_line("SET a=1 GET a;"), (uint32_t)-1);
  /* Just abc and x exist: the last SET breaks off at the blank after the 1, before anything is
     stored. */
  check((uint32_t)vars, 2);
  return CHECK_RESULT;
}
