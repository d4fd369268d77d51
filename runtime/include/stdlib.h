/* What libc430 and crt430 offer of <stdlib.h>. */
#ifndef NORVEL_STDLIB_H
#define NORVEL_STDLIB_H

#include <stddef.h>

/* Ends the program: the status is kept in __exit_status and the processor
   waits at __crt_halt (crt430). */
void exit(int status) __attribute__((noreturn));

int abs(int x);
long labs(long x);

#endif
