// strcpy, strncpy, strcat: copying NUL-terminated strings.
#include <stddef.h>

char* strcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != '\0') {
  }
  return dst;
}

// Copies at most n characters and pads with NULs up to n, as the C standard
// says (a source of n or more characters leaves dst unterminated).
char* strncpy(char* dst, const char* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != '\0'; i++) dst[i] = src[i];
  for (; i < n; i++) dst[i] = '\0';
  return dst;
}

size_t strlen(const char* s);

char* strcat(char* dst, const char* src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}
