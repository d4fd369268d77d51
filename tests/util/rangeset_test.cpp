// RangeSet: which ranges are stored and which refused, growth, the top value.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/lkdiag.h"
#include "util/arena.h"
#include "util/rangeset.h"

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges contents(const RangeSet* rs) {
  Ranges r;
  for (uint32_t i = 0; i < rs->count; i++) r.emplace_back(rs->start[i], rs->end[i]);
  return r;
}

class RangeSetTest : public ::testing::Test {
 protected:
  void SetUp() override { diag_reset(); }
};

TEST_F(RangeSetTest, RefusesEveryRangeThatSharesAValue) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  EXPECT_EQ(rangeset_add(rs, 10, 20), 1);
  EXPECT_EQ(rs->count, 1u);
  const std::pair<uint32_t, uint32_t> refused[] = {
      {20, 25}, {5, 10}, {10, 10}, {12, 15}, {0, 100}, {10, 20}, {20, 20}, {19, 30}};
  for (auto [first, last] : refused) {
    EXPECT_EQ(rangeset_add(rs, first, last), 0) << first << ".." << last;
    EXPECT_EQ(contents(rs), (Ranges{{10, 20}}));  // a refusal changes nothing
  }
  // Adjacent ranges on either side are allowed.
  EXPECT_EQ(rangeset_add(rs, 21, 30), 1);
  EXPECT_EQ(rangeset_add(rs, 5, 9), 1);
  EXPECT_EQ(contents(rs), (Ranges{{5, 9}, {10, 20}, {21, 30}}));
  // A range that falls into a gap but reaches the next one is refused.
  EXPECT_EQ(rangeset_add(rs, 40, 50), 1);
  EXPECT_EQ(rangeset_add(rs, 31, 40), 0);
  EXPECT_EQ(rangeset_add(rs, 31, 39), 1);
  EXPECT_EQ(contents(rs), (Ranges{{5, 9}, {10, 20}, {21, 30}, {31, 39}, {40, 50}}));
  rangeset_destroy(rs);
}

TEST_F(RangeSetTest, SingleValuesAndTheTopValue) {
  RangeSet* rs = rangeset_create(nullptr, 4);
  EXPECT_EQ(rs->capacity, 16u);
  EXPECT_EQ(rangeset_add(rs, 7, 7), 1);
  EXPECT_EQ(rangeset_add(rs, 7, 7), 0);
  EXPECT_EQ(rangeset_add(rs, 0, 7), 0);
  EXPECT_EQ(rangeset_add(rs, 7, 9), 0);
  EXPECT_EQ(rangeset_add(rs, 6, 8), 0);
  EXPECT_EQ(rangeset_add(rs, 0, 6), 1);
  EXPECT_EQ(rangeset_add(rs, 4294967290u, 4294967295u), 1);
  EXPECT_EQ(rangeset_add(rs, 4294967295u, 4294967295u), 0);
  EXPECT_EQ(rangeset_add(rs, 8, 4294967289u), 1);
  EXPECT_EQ(contents(rs), (Ranges{{0, 6}, {7, 7}, {8, 4294967289u}, {4294967290u, 4294967295u}}));
  rangeset_destroy(rs);
}

TEST_F(RangeSetTest, GrowsByDoublingAndKeepsTheOrder) {
  Arena* arena = arena_create();
  RangeSet* rs = rangeset_create(arena, 0);
  EXPECT_EQ(rs->capacity, 16u);
  EXPECT_FALSE(rs->owns_arena);
  // Stored out of order: descending, so every insertion shifts the arrays.
  Ranges expected;
  for (uint32_t i = 0; i < 40; i++) {
    uint32_t first = 1000 - 10 * i;
    EXPECT_EQ(rangeset_add(rs, first, first + 4), 1);
    expected.insert(expected.begin(), {first, first + 4});
    if (i == 15) {
      EXPECT_EQ(rs->capacity, 16u);
    }
    if (i == 16) {
      EXPECT_EQ(rs->capacity, 32u);  // the 17th range doubled it
    }
  }
  EXPECT_EQ(rs->capacity, 64u);
  EXPECT_EQ(contents(rs), expected);
  EXPECT_EQ(rangeset_add(rs, 614, 615), 0);  // reaches into [610, 614]
  EXPECT_EQ(rangeset_add(rs, 615, 619), 1);  // fills the gap before [620, 624] exactly
  rangeset_destroy(rs);
  arena_destroy(arena);  // the set's memory goes with the caller's arena
}

TEST(RangeSetDeath, CallerFaultsStop) {
  EXPECT_DEATH(rangeset_destroy(nullptr), "Assertion failed: rs, file util\\\\rangeset, line");
  RangeSet* rs = rangeset_create(nullptr, 0);
  // Stored, an inverted range would let later overlaps through.
  EXPECT_DEATH(rangeset_add(rs, 30, 5), "Assertion failed: first <= last, file util\\\\rangeset");
  rangeset_destroy(rs);
}

}  // namespace
