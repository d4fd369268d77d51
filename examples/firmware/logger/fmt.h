/* The small formatting library of the logger: numbers to text. */
#ifndef FMT_H
#define FMT_H
#include <stdint.h>

char* fmt_u32(char* out, uint32_t v);            /* decimal, returns the end */
char* fmt_hex16(char* out, uint16_t v);          /* four hex digits */
char* fmt_field(char* out, const char* name, uint32_t v); /* "name=v;" */
#endif
