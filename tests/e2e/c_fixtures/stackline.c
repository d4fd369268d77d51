/* Straight-line calls for the stack bound: one path only, and every byte of
   every frame written (volatile locals, pushed registers, return addresses),
   so the simulator sees the whole depth the analysis computes. */
#include <stdint.h>

volatile uint16_t out;

__attribute__((noinline)) void level3(uint16_t x) {
  volatile uint16_t a[8];
  for (int i = 0; i < 8; i++) a[i] = x + i;
  out = a[7];
}

__attribute__((noinline)) void level2(uint16_t x) {
  volatile uint16_t b[4];
  for (int i = 0; i < 4; i++) b[i] = x ^ i;
  level3(b[3]);
  out += b[0];
}

__attribute__((noinline)) void level1(uint16_t x) {
  volatile uint16_t c[2];
  c[0] = x;
  c[1] = x + 1;
  level2(c[1]);
  out += c[0];
}

int main(void) {
  level1(5);
  return out == 12 ? 0 : 1;
}
