// XHashTable: sizes and growth, both probe modes, deleted markers, in-place
// clearing, iteration order, the statistics report, and a randomised
// comparison with std::unordered_map.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/lkdiag.h"
#include "util/arena.h"
#include "util/xhashtable.h"

namespace {

// Equality goes by the number alone, so two distinct objects can be equal keys. The tests use that
// to tell which object the table kept.
struct Key {
  uint32_t k;
};

uint32_t hash_value(const void* key) { return static_cast<const Key*>(key)->k; }
// Yields eight start values at most, so many keys collide and probe sequences grow long.
uint32_t hash_low_bits(const void* key) { return static_cast<const Key*>(key)->k & 7; }
uint32_t hash_14(const void*) { return 14; }
uint32_t hash_zero(const void*) { return 0; }
uint32_t hash_step(const void* key) { return static_cast<const Key*>(key)->k >> 3; }
// Zero means equal and 1 means different. There is no ordering, so this would not do for sorting.
int compare_keys(const void* stored, const void* searched) {
  return static_cast<const Key*>(stored)->k == static_cast<const Key*>(searched)->k ? 0 : 1;
}

std::vector<XHashEntry> freed;
// The callback has no context argument, so the record is a global. It copies the entry, because
// the slot may be overwritten or released afterwards.
void record_free(XHashEntry* e) { freed.push_back(*e); }

// Numbers stand in for pointers and must not be dereferenced. Zero gives a null pointer, which a
// caller could not tell from the null returned for an absent key.
void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Meaningful only for a non-null entry of this table's current slot array; growth replaces that
// array.
uint32_t slot_of(const XHashTable* t, const XHashEntry* e) { return static_cast<uint32_t>(e - t->slots); }

std::string stats_text(const XHashTable* t) {
  std::FILE* f = std::tmpfile();
  xhashtable_stats(t, f);
  std::rewind(f);
  std::string s;
  // An int keeps EOF distinct from every byte value.
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

class XHashTableTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so fresh keys, but the global record must be emptied by hand.
  // Index and number agree: keys[i].k is i.
  void SetUp() override {
    diag_reset();
    freed.clear();
    for (uint32_t i = 0; i < 200; i++) keys.push_back(Key{i});
  }
  std::deque<Key> keys;  // stable addresses
};

TEST_F(XHashTableTest, SlotCountsArePowersOfTwoFromSixteen) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 16},  {16, 16},  {17, 32},   {32, 32},
                                                 {33, 64}, {100, 128}, {4096, 4096}};
  for (auto [n, slots] : cases) {
    XHashTable* t = xhashtable_create(n, nullptr, hash_value, nullptr, compare_keys, nullptr);
    EXPECT_EQ(t->alloc, slots) << n;
    EXPECT_EQ(xhashtable_count(t), 0u);
    xhashtable_destroy(t);
  }
  // Rounding up would need 2^32, which does not fit in 32 bits, so the result stays at 2^31, below
  // the request.
  EXPECT_EQ(xhashtable_size_for(0x80000001u), 0x80000000u);  // no wrap to 0
}

TEST_F(XHashTableTest, GrowsBeforeTheInsertionPastNinetyPercent) {
  XHashTable* t = xhashtable_create(16, nullptr, hash_value, nullptr, compare_keys, nullptr);
  // Before the 15th insertion 14 of 16 slots are used (87.5%), so it still fits. The next one
  // finds 15 of 16 (93.75%) and doubles the table. Values start at 1 so that none is null.
  for (uint32_t i = 0; i < 15; i++) EXPECT_EQ(xhashtable_insert(t, &keys[i], val(i + 1)), nullptr);
  EXPECT_EQ(t->alloc, 16u);
  EXPECT_EQ(t->count, 15u);
  const uint32_t accesses = t->accesses, probes = t->probes;
  // Even an insertion of a key already present doubles first.
  Key again{3};
  // keys[3] was stored with value 3 + 1, hence the old value 4.
  EXPECT_EQ(xhashtable_insert(t, &again, val(99)), val(4));
  EXPECT_EQ(t->alloc, 32u);
  EXPECT_EQ(t->count, 15u);
  // The abandoned arrays held 16 slots, each an entry plus a one-byte deleted mark. With 16-byte
  // entries that is 16 * 17 = 272 bytes.
  EXPECT_EQ(t->leaked, 16 * (sizeof(XHashEntry) + 1));
  // The re-insertions do not count; only the insertion itself does.
  EXPECT_EQ(t->accesses, accesses + 1);
  EXPECT_GE(t->probes, probes + 1);
  // The first key object stays.
  XHashEntry* e = xhashtable_lookup(t, &again);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, &keys[3]);
  EXPECT_EQ(e->value, val(99));
  for (uint32_t i = 0; i < 15; i++) {
    XHashEntry* f = xhashtable_lookup(t, &keys[i]);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(slot_of(t, f), i);  // with the identity hash each key sits at its own value
  }
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, LinearProbingFillsConsecutiveSlotsAndWraps) {
  // Without a second hash the step is 1. Every key starts at slot 14, and the third wraps: (14 +
  // 2) mod 16 = 0.
  XHashTable* t = xhashtable_create(16, nullptr, hash_14, nullptr, compare_keys, nullptr);
  for (uint32_t i = 0; i < 4; i++) xhashtable_insert(t, &keys[i], val(i));
  const uint32_t expected[] = {14, 15, 0, 1};
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &keys[i])), expected[i]);
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, DoubleHashingStepsByTheOddSecondHash) {
  // An odd step shares no factor with a power-of-two slot count, so a probe sequence reaches every
  // slot before repeating. The insertion order below matters, since each expected slot depends on
  // those already taken.
  XHashTable* t = xhashtable_create(16, nullptr, hash_zero, hash_step, compare_keys, nullptr);
  // All start at slot 0; key k steps by ((k >> 3) mod 16) | 1.
  Key a{0}, b{4 << 3}, c{4 << 3 | 1}, d{2 << 3};
  xhashtable_insert(t, &a, val(1));  // slot 0
  xhashtable_insert(t, &b, val(2));  // step 5: slot 5
  xhashtable_insert(t, &c, val(3));  // step 5: 5 taken, slot 10
  xhashtable_insert(t, &d, val(4));  // step 3: slot 3
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &a)), 0u);
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &b)), 5u);
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &c)), 10u);
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &d)), 3u);
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, DeletedSlotsAreSkippedThenReused) {
  XHashTable* t = xhashtable_create(16, nullptr, hash_14, nullptr, compare_keys, record_free);
  for (uint32_t i = 0; i < 3; i++) xhashtable_insert(t, &keys[i], val(i + 10));  // 14, 15, 0
  Key missing{77};
  EXPECT_EQ(xhashtable_delete(t, &missing), nullptr);
  EXPECT_TRUE(freed.empty());

  // keys[1] sits in the middle of the run 14, 15, 0. Its slot becomes a marker, not an empty slot,
  // because an empty one would end the search for keys[2] too early.
  EXPECT_EQ(xhashtable_delete(t, &keys[1]), val(11));
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].key, &keys[1]);
  EXPECT_EQ(freed[0].value, val(11));
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(t->deleted, 1u);
  EXPECT_EQ(xhashtable_lookup(t, &keys[1]), nullptr);
  EXPECT_EQ(xhashtable_delete(t, &keys[1]), nullptr);
  // A key behind the marker is still found.
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &keys[2])), 0u);
  // A new key passing the marker takes it.
  EXPECT_EQ(xhashtable_insert(t, &keys[5], val(15)), nullptr);
  EXPECT_EQ(slot_of(t, xhashtable_lookup(t, &keys[5])), 15u);
  EXPECT_EQ(t->deleted, 0u);
  EXPECT_EQ(t->count, 3u);
  xhashtable_destroy(t);
  // Destruction frees the live entries in slot order.
  ASSERT_EQ(freed.size(), 4u);
  // Slot 0 holds keys[2], slot 14 keys[0] and slot 15 keys[5]. With the earlier deletion that
  // makes four calls; the two failed deletions added none.
  EXPECT_EQ(freed[1].key, &keys[2]);
  EXPECT_EQ(freed[2].key, &keys[0]);
  EXPECT_EQ(freed[3].key, &keys[5]);
}

TEST_F(XHashTableTest, OnlyMarkersLeftClearsInPlace) {
  XHashTable* t = xhashtable_create(16, nullptr, hash_value, nullptr, compare_keys, nullptr);
  for (uint32_t i = 0; i < 15; i++) xhashtable_insert(t, &keys[i], val(1));
  // Now no entry is live, yet 15 of 16 slots count as used, which is past the growth limit.
  for (uint32_t i = 0; i < 15; i++) xhashtable_delete(t, &keys[i]);
  EXPECT_EQ(t->deleted, 15u);
  XHashEntry* slots = t->slots;
  const uint32_t accesses = t->accesses;
  xhashtable_insert(t, &keys[20], val(2));
  EXPECT_EQ(t->alloc, 16u);
  // The same address shows that the array was cleared and reused, not replaced.
  EXPECT_EQ(t->slots, slots);
  EXPECT_EQ(t->deleted, 0u);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->leaked, 0u);
  EXPECT_EQ(t->accesses, accesses + 1);
  for (uint32_t s = 0; s < 16; s++) EXPECT_EQ(t->deleted_marks[s], 0) << s;
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, IterationVisitsLiveEntriesInSlotOrder) {
  XHashTable* t = xhashtable_create(16, nullptr, hash_value, nullptr, compare_keys, nullptr);
  XHashIter it;
  // Filled with non-null values so that the clearing by an empty iteration can be seen.
  XHashEntry e{val(1), val(1)};
  EXPECT_EQ(xhashtable_first(t, &it, &e), 0);
  EXPECT_EQ(e.key, nullptr);
  EXPECT_EQ(e.value, nullptr);
  EXPECT_EQ(xhashtable_more(&it), 0);

  // Modulo 16, key 40 goes to slot 8, 3 to 3, 17 to 1 and 30 to 14. Key 8 also wants slot 8 and
  // moves on to 9; key 5 takes slot 5.
  for (uint32_t i : {40u, 3u, 17u, 8u, 30u, 5u}) xhashtable_insert(t, &keys[i], val(i));
  xhashtable_delete(t, &keys[8]);
  xhashtable_delete(t, &keys[40]);
  std::vector<uint32_t> seen;
  for (xhashtable_first(t, &it, &e); xhashtable_more(&it); xhashtable_next(&it, &e)) {
    EXPECT_EQ(e.value, val(static_cast<const Key*>(e.key)->k));
    seen.push_back(static_cast<const Key*>(e.key)->k);
  }
  // Slots 1, 3, 5, 14; 40 and 8 (slots 8 and 9) are gone.
  EXPECT_EQ(seen, (std::vector<uint32_t>{17, 3, 5, 30}));
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, StatisticsReport) {
  Arena* arena = arena_create();
  XHashTable* t = xhashtable_create(16, arena, hash_14, nullptr, compare_keys, nullptr);
  // With no accesses the average is reported as 0.0, so the division by zero has to be avoided.
  EXPECT_EQ(stats_text(t),
            " 0 entries (0 valid) of 16 slots (0.0% full)\n"
            " 0 probes in 0 accesses (avg 0.0 p/a)\n");
  for (uint32_t i = 0; i < 3; i++) xhashtable_insert(t, &keys[i], val(1));  // 1 + 2 + 3 probes
  xhashtable_delete(t, &keys[0]);                                          // 1 probe
  // The entry total includes the marker, but the percentage counts live entries only: 2 / 16 =
  // 12.5%. The average is 7 / 4 = 1.75, printed as 1.8.
  EXPECT_EQ(stats_text(t),
            " 3 entries (2 valid) of 16 slots (12.5% full)\n"
            " 7 probes in 4 accesses (avg 1.8 p/a)\n");
  // Two growths: 16 -> 32 -> 64 slots.
  XHashTable* g = xhashtable_create(16, arena, hash_value, nullptr, compare_keys, nullptr);
  // The 16th insertion finds 15 of 16 slots used and the 30th finds 29 of 32, so each doubles the
  // table. Every key is below the slot count when inserted, hence one probe each.
  for (uint32_t i = 0; i < 40; i++) xhashtable_insert(g, &keys[i], val(1));
  ASSERT_EQ(g->alloc, 64u);
  const size_t per_slot = sizeof(XHashEntry) + 1;
  // The third line appears once arrays have been abandoned: here those of 16 and 32 slots, while
  // the total covers just the current 64.
  EXPECT_EQ(stats_text(g),
            " 40 entries (40 valid) of 64 slots (62.5% full)\n"
            " 40 probes in 40 accesses (avg 1.0 p/a)\n " +
                std::to_string(64 * per_slot) + " bytes total, " +
                std::to_string((16 + 32) * per_slot) + " bytes leaked\n");
  // Both tables were created in the arena, so they are destroyed before it.
  xhashtable_destroy(g);
  xhashtable_destroy(t);
  arena_destroy(arena);
}

// Inserts, deletes and lookups interleaved at random against a reference map,
// with weak hashes so that probe sequences are long and markers pile up.
void differential(XHashFunc h1, XHashFunc h2, uint32_t nelements, uint32_t seed) {
  std::mt19937 rng(seed);
  std::deque<Key> pool;
  // The table keeps pointers to these keys, and a deque does not move its elements when appended
  // to.
  for (uint32_t i = 0; i < 600; i++) pool.push_back(Key{i * 37u});
  std::unordered_map<uint32_t, uintptr_t> ref;
  XHashTable* t = xhashtable_create(nelements, nullptr, h1, h2, compare_keys, nullptr);
  for (int step = 0; step < 20000; step++) {
    // Phases of growth and of shrinking, so that the table both doubles and
    // runs through long stretches of deleted markers.
    bool shrinking = (step / 2500) % 2 == 1;
    // From step 10000 on only the first 150 keys are drawn, so the others still present stay as
    // they are and must survive untouched.
    Key* key = &pool[rng() % (step < 10000 ? pool.size() : 150)];
    Key probe{key->k};  // a different object with an equal key
    uint32_t op = rng() % 10;
    // Of ten draws, growth gives 5 insertions and 3 deletions, shrinking 2 and 6. Two are lookups
    // in both phases.
    if (op < (shrinking ? 2u : 5u)) {
      // Setting the low bit keeps the value non-zero, so a null result can only mean that the key
      // was absent.
      uintptr_t v = rng() | 1;
      auto it = ref.find(key->k);
      // The pool's key is inserted, not the probe, because the probe is gone at the end of this
      // step while the table still holds the pointer.
      void* old = xhashtable_insert(t, key, val(v));
      EXPECT_EQ(old, it == ref.end() ? nullptr : val(it->second));
      ref[key->k] = v;
    } else if (op < 8) {
      auto it = ref.find(key->k);
      void* old = xhashtable_delete(t, &probe);
      EXPECT_EQ(old, it == ref.end() ? nullptr : val(it->second));
      if (it != ref.end()) ref.erase(it);
    } else {
      XHashEntry* e = xhashtable_lookup(t, &probe);
      auto it = ref.find(key->k);
      if (it == ref.end()) {
        EXPECT_EQ(e, nullptr);
      } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, val(it->second));
      }
    }
    ASSERT_EQ(xhashtable_count(t), ref.size());
    // The limit is tested before an insertion, so one entry may go beyond 90%; the extra 10 allows
    // for it. With 15 of 16 slots used, 150 <= 144 + 10 holds.
    ASSERT_LE(10ull * (t->count + t->deleted), 9ull * t->alloc + 10);
    if (step % 997 == 0) {
      // A full iteration yields exactly the reference contents, slots ascending.
      XHashIter it;
      XHashEntry e;
      std::map<uint32_t, uintptr_t> got;
      uint32_t last_slot = 0;
      bool first = true;
      for (xhashtable_first(t, &it, &e); xhashtable_more(&it); xhashtable_next(&it, &e)) {
        // Strictly rising slots also rule out visiting an entry twice, which the map of results
        // would hide.
        EXPECT_TRUE(first || it.slot > last_slot);
        first = false;
        last_slot = it.slot;
        got[static_cast<Key*>(e.key)->k] = reinterpret_cast<uintptr_t>(e.value);
      }
      EXPECT_EQ(got, (std::map<uint32_t, uintptr_t>(ref.begin(), ref.end())));
    }
  }
  xhashtable_destroy(t);
}

TEST_F(XHashTableTest, MatchesUnorderedMapWithLinearProbing) {
  // A request for one element starts at 16 slots, so this run has to double repeatedly.
  differential(hash_value, nullptr, 1, 1);
  differential(hash_low_bits, nullptr, 100, 2);
}

TEST_F(XHashTableTest, MatchesUnorderedMapWithDoubleHashing) {
  differential(hash_value, hash_step, 1, 3);
  differential(hash_low_bits, hash_step, 64, 4);
  // Every key starts at slot 0, so only the second hash separates the probe sequences.
  differential(hash_zero, hash_value, 16, 5);
}

TEST(XHashTableDeath, PreconditionsStop) {
  // The four backslashes become two in the regular expression, which match one in the message.
  EXPECT_DEATH(xhashtable_create(0, nullptr, hash_value, nullptr, compare_keys, nullptr),
               "Assertion failed: nelements > 0, file util\\\\xhashtable, line");
  EXPECT_DEATH(xhashtable_create(4, nullptr, nullptr, nullptr, compare_keys, nullptr),
               "Assertion failed: hashFunc1 && compareFunc, file util\\\\xhashtable");
  XHashTable* t = xhashtable_create(4, nullptr, hash_value, nullptr, compare_keys, nullptr);
  // Each death statement runs in a child process, so the table here remains usable afterwards.
  EXPECT_DEATH(xhashtable_lookup(t, nullptr), "Assertion failed: tab && key, file util");
  EXPECT_DEATH(xhashtable_count(nullptr), "Assertion failed: t, file util");
  // A table whose every slot is taken (impossible through the interface)
  // stops instead of probing forever.
  static Key full{1};
  // Writing the slots directly leaves the live count at 0 and the deleted marks clear. The key
  // searched for differs from the one stored, so neither a match nor an empty slot can end the
  // probing.
  for (uint32_t s = 0; s < t->alloc; s++) t->slots[s].key = &full;
  Key other{2};
  EXPECT_DEATH(xhashtable_lookup(t, &other),
               "internal error util\\\\xhashtable:[0-9]+\nAssertion failed: 0, file util\\\\xhashtable");
  xhashtable_destroy(t);
}

}  // namespace
