// populate_pages (see pages.h).
#include "util/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Trims the block to whole pages and asks for those: with 4096-byte pages, p = 5000 and n = 10000
// give 8192 up to 12288; without a whole page, no call is made.
void populate_pages(const void* p, size_t n) {
#if defined(MADV_POPULATE_WRITE)
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t lo = (a + page - 1) & ~(page - 1);
  const uintptr_t hi = (a + n) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}
