/* A command table of { name, handler } structs in .rodata, the most common
   shape of function pointers in firmware: the handlers' addresses lie in
   mixed constant data, which only the linker knows to be code addresses. */
#include <string.h>

struct command {
  const char* name;
  int (*handler)(int);
};

volatile int trace[4];

int cmd_add(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return x + 3;
}
int cmd_double(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return x * 2;
}
int cmd_neg(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return -x;
}
int cmd_square(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return x * x;
}

static const struct command commands[] = {
    {"add", cmd_add}, {"double", cmd_double}, {"neg", cmd_neg}, {"square", cmd_square},
};

int result;

static int run(const char* name, int x) {
  for (unsigned i = 0; i < sizeof commands / sizeof commands[0]; i++)
    if (strcmp(commands[i].name, name) == 0) return commands[i].handler(x);
  return -1000;
}

int main(void) {
  int v = 5;
  v = run("add", v);    /* 8 */
  v = run("double", v); /* 16 */
  v = run("square", v); /* 256 */
  v = run("neg", v);    /* -256 */
  result = v;
  return v == -256 ? 0 : 1;
}
