/* The printf of csmith programs on a target without one: the program's last
   line is printf("checksum = %X\n", crc) with a 32-bit crc; the value is kept
   in csmith_checksum, where the test reads it after the run.  Every other
   call (the per-variable lines, which csmith prints only when asked) is
   ignored.  0xDEADBEEF stays when the program never got there. */
#include <stdarg.h>
#include <stdint.h>

uint32_t csmith_checksum = 0xDEADBEEFu;

int printf(const char* format, ...) {
  static const char prefix[] = "checksum = ";
  for (unsigned i = 0; i + 1 < sizeof prefix; ++i)
    if (format[i] != prefix[i]) return 0;
  va_list ap;
  va_start(ap, format);
  csmith_checksum = va_arg(ap, uint32_t);
  va_end(ap);
  return 0;
}
