/* Self-checking for the example programs.  Each program records its checks
   here; crt430 keeps main's result (the number of failed checks) in
   __exit_status, and a test or debugger reads `checks` from RAM after the
   program has stopped at __crt_halt. */
#ifndef EXAMPLES_CHECK_H
#define EXAMPLES_CHECK_H

#include <stdint.h>

struct check_state {
  uint16_t passed;
  uint16_t failed;
  uint16_t first_failed;   /* number of the first failed check, from 1 */
  uint16_t last_id;
  uint32_t last_value;     /* value of the last check, for a debugger */
};

extern volatile struct check_state checks;

static inline void check(uint32_t got, uint32_t want) {
  checks.last_id++;
  checks.last_value = got;
  if (got == want) {
    checks.passed++;
  } else {
    checks.failed++;
    if (!checks.first_failed) checks.first_failed = checks.last_id;
  }
}

#define CHECK_STATE volatile struct check_state checks
#define CHECK_RESULT ((int)checks.failed)

#endif
