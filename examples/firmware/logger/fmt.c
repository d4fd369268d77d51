/*
 * Turns numbers into text in the caller's buffer, returning the address of the terminating NUL so
 * that the next call appends there.
 */
#include "fmt.h"

#include <string.h>

static const char digits[] = "0123456789ABCDEF";

char* fmt_u32(char* out, uint32_t v) {
  char tmp[10];
  int n = 0;
  /* The body runs once even for 0, which gives "0". */
  do {
    tmp[n++] = digits[v % 10];
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  *out = '\0';
  return out;
}

char* fmt_hex16(char* out, uint16_t v) {
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = digits[(v >> shift) & 15];
  *out = '\0';
  return out;
}

char* fmt_field(char* out, const char* name, uint32_t v) {
  strcpy(out, name);
  out += strlen(out);
  *out++ = '=';
  out = fmt_u32(out, v);
  *out++ = ';';
  *out = '\0';
  return out;
}
