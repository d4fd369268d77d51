// The support structures' assertion report.
#include "util/uassert.h"

#include <cstdio>
#include <cstdlib>

void util_assert_fail(const char* expression, const char* unit, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, unit, line);
  // abort() need not flush open streams, so a buffered stderr could otherwise lose the report.
  std::fflush(stderr);
  std::abort();
}
