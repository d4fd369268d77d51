// strchr, strrchr, memchr: searching strings and memory.
#include <stddef.h>

char* strchr(const char* s, int c) {
  for (;; s++) {
    // Matching before the end test lets a c of 0 find the terminator.
    if (*s == (char)c) return (char*)s;
    if (*s == '\0') return 0;
  }
}

char* strrchr(const char* s, int c) {
  const char* found = 0;
  for (;; s++) {
    if (*s == (char)c) found = s;
    // Tested after the match, so a c of 0 yields the terminator; with no match, found is still
    // null.
    if (*s == '\0') return (char*)found;
  }
}

void* memchr(const void* s, int c, size_t n) {
  const unsigned char* p = (const unsigned char*)s;
  for (size_t i = 0; i < n; i++)
    if (p[i] == (unsigned char)c) return (void*)(p + i);
  return 0;
}
