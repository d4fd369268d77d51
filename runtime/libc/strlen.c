/* Walks to the NUL and subtracts pointers, leaving the terminator uncounted. */
typedef unsigned int size_t;

size_t strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return (size_t)(p - s);
}
