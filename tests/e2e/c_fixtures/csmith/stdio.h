/* csmith programs include <stdio.h> for printf only; the target has none,
   so csmith_shim.c gives the one function they call. */
int printf(const char*, ...);
