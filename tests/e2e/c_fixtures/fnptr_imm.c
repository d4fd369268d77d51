/* Function addresses passed as arguments: "mov #handler, r12".  Imported
   with -i the immediates stay in the code, where -O must rewrite them. */
volatile int trace[4];
int result;

__attribute__((noinline)) static int apply(int (*f)(int), int x) { return f(x); }

__attribute__((noinline)) int cmd_add(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return x + 3;
}
__attribute__((noinline)) int cmd_double(int x) {
  trace[0] = x; trace[1] = trace[0] + 7; trace[2] = trace[1] ^ 0x55; trace[3] = trace[2] - 1;
  return x * 2;
}

int main(void) {
  int v = apply(cmd_add, 5);
  v = apply(cmd_double, v);
  result = v;
  return v == 16 ? 0 : 1;
}
