// Fault switches for the proof that the compressor's checks matter.
//
// Each legality check of the Code Compressor is written so that a test build
// can turn it off by name: `norvel-faults` is built with
// NORVEL_FAULT_INJECTION and reads the names from the environment variable
// NORVEL_FAULT (comma-separated).  The test of tests/e2e/compress_fault_test
// runs real programs through such a linker and expects each broken check to be
// caught by the behaviour tests.  In every other build the switch is a
// constant false and the checks compile as if it were not there.
#pragma once

#ifdef NORVEL_FAULT_INJECTION
#include <cstdlib>
#include <cstring>

inline bool fault_injected(const char* name) {
  const char* list = std::getenv("NORVEL_FAULT");
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; *p;) {
    const char* comma = std::strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}
#else
constexpr bool fault_injected(const char*) { return false; }
#endif
