/* The string functions of libc430. */
#ifndef NORVEL_STRING_H
#define NORVEL_STRING_H

#include <stddef.h>

/* The two ranges must not overlap, since this copies forward only; memmove picks its direction by
   address. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);

#endif
