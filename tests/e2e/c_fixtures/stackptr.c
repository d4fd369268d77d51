/* Calls through function pointers kept in writable data: the stack bound
   must count the deepest function any of them can reach. */
#include <stdint.h>

volatile uint16_t out;

static void shallow(void) { out += 1; }

__attribute__((noinline)) static void deep(void) {
  volatile uint16_t a[16];
  for (int i = 0; i < 16; i++) a[i] = (uint16_t)(out + i);
  out = a[15];
}

struct op {
  uint16_t tag;
  void (*run)(void);
};
struct op ops[2] = {{1, shallow}, {2, deep}};

int main(void) {
  for (int i = 0; i < 2; i++) ops[i].run();
  return out == 16 ? 0 : 1;
}
