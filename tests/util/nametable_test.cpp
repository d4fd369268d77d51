// NameTable: names found by their bytes (not their pointers), growth keeping
// every entry, names that differ only past a word boundary, embedded zeros;
// and the same for NameIndex, whose entries are numbers named by their owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/nametable.h"

namespace {

void* find(const NameTable& t, const std::string& s) {
  return nametable_find(&t, s.data(), s.size(), name_hash(s.data(), s.size()));
}

NameSlot* insert(NameTable& t, const std::string& s) {
  return nametable_insert(&t, s.data(), s.size(), name_hash(s.data(), s.size()));
}

TEST(NameTable, EmptyTableFindsNothing) {
  NameTable t;
  EXPECT_EQ(find(t, "x"), nullptr);
  EXPECT_EQ(find(t, ""), nullptr);
}

TEST(NameTable, InsertGivesOneSlotPerName) {
  NameTable t;
  std::string a = "_main", probe = "_main";
  NameSlot* s = insert(t, a);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value, nullptr);
  int record = 0;
  s->value = &record;
  // Another buffer with the same characters is the same name.
  NameSlot* again = insert(t, probe);
  EXPECT_EQ(again->value, &record);
  EXPECT_EQ(find(t, probe), &record);
  EXPECT_EQ(t.count, 1u);
}

TEST(NameTable, NamesThatDifferLateOrByLengthAreDistinct) {
  NameTable t;
  // Equal first eight bytes, a difference in the tail; a prefix; a zero byte.
  const std::vector<std::string> names = {"abcdefgh_1", "abcdefgh_2", "abcdefgh", "abcdefgh_",
                                          std::string("a\0b", 3), std::string("a\0c", 3), "a", ""};
  std::vector<int> records(names.size());
  for (size_t i = 0; i < names.size(); ++i) insert(t, names[i])->value = &records[i];
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(find(t, names[i]), &records[i]) << i;
  EXPECT_EQ(t.count, names.size());
}

TEST(NameTable, GrowthKeepsEveryEntry) {
  NameTable t;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("m" + std::to_string(i) + "_" + std::to_string(i % 10));
  std::vector<int> records(names.size());
  for (size_t i = 0; i < names.size(); ++i) insert(t, names[i])->value = &records[i];
  EXPECT_EQ(t.count, names.size());
  EXPECT_GE(t.slots.size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(find(t, names[i]), &records[i]) << names[i];
  EXPECT_EQ(find(t, "m5000_0"), nullptr);
  nametable_reset(&t);
  EXPECT_EQ(find(t, names[0]), nullptr);
  EXPECT_EQ(t.count, 0u);
}

TEST(NameTable, HashOfShortAndUnevenNamesDependsOnEveryByte) {
  // Every length of the last-word cases: one to three bytes, four to seven,
  // and the tails after whole words.
  for (size_t length = 1; length <= 20; ++length) {
    const std::string a(length, 'x');
    for (size_t i = 0; i < length; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_NE(name_hash(a.data(), a.size()), name_hash(b.data(), b.size())) << length << " " << i;
    }
    EXPECT_NE(name_hash(a.data(), a.size()), name_hash(a.data(), a.size() - 1)) << length;
  }
}

TEST(NameTable, NameEqualSeesEveryByteOfEveryLength) {
  // The lengths of each comparison path, a difference at each place (the
  // overlapping loads must not miss one in the middle), and bytes past the
  // length that differ but do not count.
  for (size_t length = 0; length <= 24; ++length) {
    const std::string a = std::string(length, 'x') + "a", same = std::string(length, 'x') + "b";
    EXPECT_TRUE(name_equal(a.data(), same.data(), length)) << length;
    for (size_t i = 0; i < length; ++i) {
      std::string b = same;
      b[i] = 'y';
      EXPECT_FALSE(name_equal(a.data(), b.data(), length)) << length << " " << i;
    }
  }
}

TEST(NameTable, HashDependsOnEveryByte) {
  std::string a(128, 'x');
  for (size_t i = 0; i < a.size(); ++i) {
    std::string b = a;
    b[i] = 'y';
    EXPECT_NE(name_hash(a.data(), a.size()), name_hash(b.data(), b.size())) << i;
  }
}

// NameIndex over a list of names that it numbers from 1, as an owner would.
struct NumberedNames {
  NameIndex index;
  std::vector<std::string> names{""};  // number 0 names nothing

  auto name_of() const {
    return [this](uint32_t n) { return std::string_view(names.at(n)); };
  }
  uint32_t enter(const std::string& s, uint32_t hash) {
    const uint32_t fresh = static_cast<uint32_t>(names.size());
    const uint32_t n = nameindex_insert(&index, s.data(), s.size(), hash, fresh, name_of());
    if (n == fresh) names.push_back(s);
    return n;
  }
  uint32_t enter(const std::string& s) { return enter(s, name_hash(s.data(), s.size())); }
  uint32_t find(const std::string& s, uint32_t hash) const {
    return nameindex_find(&index, s.data(), s.size(), hash, name_of());
  }
  uint32_t find(const std::string& s) const { return find(s, name_hash(s.data(), s.size())); }
};

TEST(NameIndex, EmptyIndexFindsNothing) {
  NumberedNames t;
  EXPECT_EQ(t.find("x"), 0u);
  EXPECT_EQ(t.find(""), 0u);
}

TEST(NameIndex, OneNumberPerNameAndDistinctNames) {
  NumberedNames t;
  // Equal first eight bytes, a difference in the tail; a prefix; a zero byte.
  const std::vector<std::string> names = {"abcdefgh_1", "abcdefgh_2", "abcdefgh", "abcdefgh_",
                                          std::string("a\0b", 3), std::string("a\0c", 3), "a", ""};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.enter(names[i]), i + 1) << i;
  // Another buffer with the same characters is the same name.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string copy = names[i];
    EXPECT_EQ(t.enter(copy), i + 1) << i;
    EXPECT_EQ(t.find(copy), i + 1) << i;
  }
  EXPECT_EQ(t.index.count, names.size());
  EXPECT_EQ(t.find("abcdefgh_3"), 0u);
}

TEST(NameIndex, NamesOfOneHashStayDistinct) {
  // Every name with the same hash: only the owner's characters tell them
  // apart, through a single probe chain that wraps around the array's end.
  NumberedNames t;
  const uint32_t hash = 0xFFFFFFFFu;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.enter("n" + std::to_string(i), hash), uint32_t(i + 1)) << i;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.find("n" + std::to_string(i), hash), uint32_t(i + 1)) << i;
  EXPECT_EQ(t.find("n100", hash), 0u);
  EXPECT_EQ(t.find("n1"), 0u);  // its own hash leads elsewhere
}

TEST(NameIndex, GrowthKeepsEveryEntryAtHalfLoad) {
  NumberedNames t;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("m" + std::to_string(i) + "_" + std::to_string(i % 10));
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(t.enter(names[i]), i + 1);
  EXPECT_EQ(t.index.count, names.size());
  EXPECT_GE(t.index.slots.size(), 2 * names.size());
  EXPECT_EQ(sizeof(NameRef), 8u);
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(t.find(names[i]), i + 1) << names[i];
  EXPECT_EQ(t.find("m5000_0"), 0u);
  nameindex_reset(&t.index);
  EXPECT_EQ(t.find(names[0]), 0u);
  EXPECT_EQ(t.index.count, 0u);
}

TEST(NameIndex, ReserveMakesRoomOnceAndKeepsTheEntries) {
  NumberedNames t;
  EXPECT_EQ(t.enter("before"), 1u);
  nameindex_reserve(&t.index, 3000);
  const size_t reserved = t.index.slots.size();
  EXPECT_GE(reserved, 6000u);
  EXPECT_EQ(t.find("before"), 1u);
  // The reserved number of names in all enters without growing; one more grows.
  for (uint32_t i = 2; i <= 3000; ++i) ASSERT_EQ(t.enter("r" + std::to_string(i)), i);
  EXPECT_EQ(t.index.slots.size(), reserved);
  nameindex_reserve(&t.index, 10);  // never shrinks
  EXPECT_EQ(t.index.slots.size(), reserved);
  while (t.index.slots.size() == reserved) t.enter("more" + std::to_string(t.names.size()));
  for (uint32_t i = 2; i <= 3000; ++i) ASSERT_EQ(t.find("r" + std::to_string(i)), i);
  EXPECT_EQ(t.find("before"), 1u);
}

}  // namespace
