// RangeSet: pairwise disjoint ranges of unsigned 32-bit values.
//
// The compressor claims the bytes of every occurrence it accepts; a later
// occurrence that shares a byte with a claimed range is refused.  Ranges have
// inclusive ends, are kept sorted by their start in two parallel arrays, and
// may touch (end + 1 == next start) but never overlap.
//
//   RangeSet* rs = rangeset_create(nullptr, 0);   // capacity 16
//   rangeset_add(rs, 10, 20);   // 1: stored
//   rangeset_add(rs, 21, 30);   // 1: adjacent is fine
//   rangeset_add(rs, 15, 40);   // 0: shares 15..30
//   rangeset_destroy(rs);
//
// A binary search finds the insertion place, so a test costs O(log n); an
// insertion shifts the arrays, O(n).  The arrays double when full; the old
// ones stay in the arena until it goes.  A range with first > last is a
// caller's fault and stops the program: stored, it would break the order the
// search relies on and let later overlaps through.
#pragma once

#include <cstdint>

struct Arena;

struct RangeSet {
  uint32_t* start;    // first value of each range
  uint32_t* end;      // last value of each range (inclusive)
  uint32_t capacity;  // at least 16
  uint32_t count;
  Arena* arena;
  bool owns_arena;
};

RangeSet* rangeset_create(Arena* arena, uint32_t initial_capacity);
int rangeset_add(RangeSet* rs, uint32_t first, uint32_t last);
void rangeset_destroy(RangeSet* rs);
