// Checks of the compressor's support structures.
//
// The arena, hash table, range set and suffix tree stop the program on a
// broken precondition the way the C library's assert() does: they write the
// checked expression, the source unit and the line to the standard error
// stream and abort.  assert() itself is compiled out wherever NDEBUG is
// defined (our RelWithDebInfo and Release builds), and a suffix tree or hash
// table that goes on after such a fault would hand the compressor a silently
// wrong answer, so these checks stay on in every build.
//
//   Assertion failed: text[ii] != last, file util\suffixtree, line 312
#pragma once

[[noreturn]] void util_assert_fail(const char* expression, const char* unit, int line);

#define UTIL_ASSERT(expr, unit) \
  ((expr) ? static_cast<void>(0) : util_assert_fail(#expr, unit, __LINE__))
