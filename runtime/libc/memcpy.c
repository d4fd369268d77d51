/* Copies byte by byte in ascending order; n of zero touches nothing. */
typedef unsigned int size_t;

void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  while (n--) *d++ = *s++;
  return dst;
}
