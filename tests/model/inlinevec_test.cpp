// InlineVector: the same elements in the same order whether they fit inline
// or moved to the heap, and no allocation until the inline room is full.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "model/inlinevec.h"

namespace {

TEST(InlineVector, KeepsEveryElementAcrossGrowth) {
  // Sizes below, at and beyond the inline room, and several doublings.
  for (size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 100u}) {
    SCOPED_TRACE(count);
    InlineVector<int, 4> v;
    std::vector<int> want;
    for (size_t i = 0; i < count; ++i) {
      v.push_back(static_cast<int>(i * 7));
      want.push_back(static_cast<int>(i * 7));
      ASSERT_GE(v.capacity(), v.size());
    }
    EXPECT_EQ(v.size(), count);
    EXPECT_EQ(v.empty(), count == 0);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), want);
    if (count <= 4) {
      EXPECT_EQ(v.capacity(), 4u);  // still inline
    }
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(v[i], want[i]);
  }
}

TEST(InlineVector, PushingOwnElementWhileGrowing) {
  InlineVector<int, 2> v;
  v.push_back(11);
  v.push_back(22);
  v.push_back(v[0]);  // the inline room is full: growth moves v[0] first
  v.push_back(v[2]);  // and again, from heap to heap
  v.push_back(v[3]);
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{11, 22, 11, 11, 11}));
}

TEST(InlineVector, AssignReserveAndConstAccess) {
  InlineVector<const char*, 2> v;
  static const char a[] = "a", b[] = "b", c[] = "c";
  v = {a, b, c};
  EXPECT_GE(v.capacity(), 3u);
  v = {c};
  ASSERT_EQ(v.size(), 1u);
  v.reserve(1);  // never shrinks
  EXPECT_GE(v.capacity(), 3u);
  const auto& cv = v;
  EXPECT_EQ(cv[0], c);
  EXPECT_EQ(cv.end() - cv.begin(), 1);
}

}  // namespace
