// Set of disjoint inclusive ranges (see rangeset.h).
#include "util/rangeset.h"

#include <cstring>

#include "util/arena.h"
#include "util/uassert.h"

namespace {

// Keeps disjoint ranges in two parallel arrays, which share one arena with the set's own record.
// An insertion finds its place by binary search, tests the neighbours there, then grows and shifts
// the arrays. A refused range returns before anything is changed.
constexpr const char* UNIT = "util\\rangeset";
constexpr uint32_t RANGESET_MIN_CAPACITY = 16;

uint32_t* new_array(Arena* arena, uint32_t capacity) {
  return static_cast<uint32_t*>(arena_alloc(arena, static_cast<size_t>(capacity) * sizeof(uint32_t)));
}

}  // namespace

// With a null arena the set makes its own and destroys it later; a caller's arena is left alone.
RangeSet* rangeset_create(Arena* arena, uint32_t initial_capacity) {
  bool owns = arena == nullptr;
  if (owns) arena = arena_create();
  RangeSet* rs = static_cast<RangeSet*>(arena_alloc(arena, sizeof(RangeSet)));
  rs->capacity = initial_capacity < RANGESET_MIN_CAPACITY ? RANGESET_MIN_CAPACITY : initial_capacity;
  rs->count = 0;
  rs->arena = arena;
  rs->owns_arena = owns;
  rs->start = new_array(arena, rs->capacity);
  rs->end = new_array(arena, rs->capacity);
  return rs;
}

int rangeset_add(RangeSet* rs, uint32_t first, uint32_t last) {
  UTIL_ASSERT(rs, UNIT);
  UTIL_ASSERT(first <= last, UNIT);
  int loc = 0;
  // A hit is an equal start, so a shared value; a miss leaves loc at the first larger start, or at
  // count.
  if (sorted_search(rs->start, static_cast<int>(rs->count), first, &loc)) return 0;
  const uint32_t at = static_cast<uint32_t>(loc);
  // Order makes two neighbours enough: beside 10..20 and 30..40, 15..25 fails here, 25..30 fails
  // below, 21..29 fits.
  if (at > 0 && first <= rs->end[at - 1]) return 0;        // the preceding range reaches first
  if (at < rs->count && last >= rs->start[at]) return 0;   // we would reach the following range
  if (rs->count == rs->capacity) {
    // sorted_search counts in int, so the set stops well short of 2^31.
    UTIL_ASSERT(rs->capacity <= 0x3FFFFFFFu, UNIT);
    uint32_t capacity = rs->capacity * 2;
    uint32_t* start = new_array(rs->arena, capacity);
    uint32_t* end = new_array(rs->arena, capacity);
    std::memcpy(start, rs->start, static_cast<size_t>(rs->count) * sizeof(uint32_t));
    std::memcpy(end, rs->end, static_cast<size_t>(rs->count) * sizeof(uint32_t));
    rs->start = start;  // the old arrays stay behind in the arena
    rs->end = end;
    rs->capacity = capacity;
  }
  size_t tail = static_cast<size_t>(rs->count - at) * sizeof(uint32_t);
  // Source and destination overlap, hence memmove; appending gives a tail of 0.
  std::memmove(rs->start + at + 1, rs->start + at, tail);
  std::memmove(rs->end + at + 1, rs->end + at, tail);
  rs->start[at] = first;
  rs->end[at] = last;
  rs->count++;
  return 1;
}

void rangeset_destroy(RangeSet* rs) {
  UTIL_ASSERT(rs, UNIT);
  // An owned arena also holds rs, so the pointer is dead afterwards.
  if (rs->owns_arena) arena_destroy(rs->arena);
}
