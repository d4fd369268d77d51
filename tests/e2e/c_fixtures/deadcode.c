/* Dead code for --gc-sections: what nothing reachable references must go,
   what is reachable (also only through a table, a handler or --keep) must
   stay.  main returns 0 when the kept parts work. */
#include <string.h>

int used_global(int x) { return x * 3; }
int unused_global(int x) { return x * 5 + 1; }

static int __attribute__((noinline)) helper_of_dead(int x) { return x - 7; }
int dead_caller(int x) { return helper_of_dead(x) + 2; }

/* Reached only through a pointer that live code stores. */
static int __attribute__((noinline)) via_pointer(int x) { return x + 11; }
int (*volatile hook)(int);

/* Its address is taken only by dead code. */
static int __attribute__((noinline)) pointed_by_dead(int x) { return x ^ 0x55; }
int (*dead_hook(void))(int) { return pointed_by_dead; }

const int used_table[4] = {1, 2, 3, 4};
const int unused_table[4] = {9, 8, 7, 6};
int used_data = 5;
int unused_data = 6;
char unused_buffer[64];

/* A handler: kept through its vector, though nothing calls it. */
volatile unsigned irqs;
__attribute__((interrupt(4))) void port_handler(void) { irqs++; }

/* Kept only when the link keeps it by name. */
int keep_me(int x) { return x + 100; }

/* A weak default that the program does not override, and one it does
   (in deadcode_strong.c, when that file is linked as well). */
__attribute__((weak)) int board_init(void) { return 0; }
__attribute__((weak)) int clock_init(void) { return 0; }

/* A hook nobody defines: a weak reference is 0. */
extern void optional_hook(void) __attribute__((weak));

int main(void) {
  char buf[4];
  hook = via_pointer;
  memcpy(buf, "abc", 4);
  int bad = 0;
  if (used_global(2) != 6) bad |= 1;
  if (hook(1) != 12) bad |= 2;
  if (used_table[2] + used_data != 8) bad |= 4;
  if (buf[1] != 'b') bad |= 8;
  if (board_init() != 0) bad |= 16;
  if (clock_init() != CLOCK_WANT) bad |= 32;
  if (optional_hook) bad |= 64;
  return bad;
}
