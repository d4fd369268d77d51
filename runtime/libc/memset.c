/* Stores the low byte of c n times, so 0x1234 fills with 0x34. */
typedef unsigned int size_t;

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}
