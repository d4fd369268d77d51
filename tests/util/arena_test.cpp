// Arena: chunk sizes, rounding, the first-fit spare list, marks and release,
// the out-of-memory exit; and sorted_search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/lkdiag.h"
#include "util/arena.h"

namespace {

constexpr size_t A = ARENA_ALIGN;

size_t round_up(size_t x) { return (x + A - 1) / A * A; }

char* as_char(void* p) { return static_cast<char*>(p); }

std::vector<ArenaChunk*> spare_list() {
  std::vector<ArenaChunk*> chunks;
  for (ArenaChunk* c = arena_state.spare; c; c = c->next) chunks.push_back(c);
  return chunks;
}

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag_reset();
    arena_reset();  // an empty spare list: every chunk comes fresh from the system
  }
  void TearDown() override { arena_reset(); }
};

TEST_F(ArenaTest, SizesAreRoundedAndZeroDoesNotAdvance) {
  static_assert(A >= alignof(void*) && A >= alignof(uint64_t) && (A & (A - 1)) == 0);
  Arena* a = arena_create();
  char* p0 = as_char(arena_alloc(a, 0));
  char* p1 = as_char(arena_alloc(a, 0));
  EXPECT_EQ(p0, p1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p0) % A, 0u);
  // 1 .. A bytes each consume one alignment unit; A + 1 consumes two.
  const size_t sizes[] = {1, 2, 3, A, A + 1, 1};
  const size_t units[] = {1, 1, 1, 1, 2};
  char* prev = as_char(arena_alloc(a, sizes[0]));
  EXPECT_EQ(prev, p0);
  for (size_t i = 1; i < std::size(sizes); i++) {
    char* p = as_char(arena_alloc(a, sizes[i]));
    EXPECT_EQ(static_cast<size_t>(p - prev), units[i - 1] * A) << "request of " << sizes[i - 1];
    prev = p;
  }
  arena_destroy(a);
}

TEST_F(ArenaTest, FirstChunkServesExactlyTheChunkSize) {
  Arena* a = arena_create();
  EXPECT_EQ(arena_chunk_capacity(&a->first), ARENA_CHUNK_SIZE);
  char* start = as_char(arena_alloc(a, 100));
  arena_alloc(a, ARENA_CHUNK_SIZE - round_up(100));
  EXPECT_EQ(a->current, &a->first);
  EXPECT_EQ(a->free_ptr, a->first.end);
  EXPECT_EQ(a->free_ptr - start, static_cast<ptrdiff_t>(ARENA_CHUNK_SIZE));

  char* next = as_char(arena_alloc(a, 1));  // one byte more needs a new chunk
  ASSERT_NE(a->current, &a->first);
  EXPECT_EQ(a->first.next, a->current);
  // An appended chunk serves from just after its header.
  EXPECT_EQ(next, reinterpret_cast<char*>(a->current) + round_up(sizeof(ArenaChunk)));
  EXPECT_EQ(arena_chunk_capacity(a->current), ARENA_CHUNK_SIZE);
  arena_destroy(a);
}

TEST_F(ArenaTest, LargeRequestGetsItsOwnChunkWithHeadroom) {
  Arena* a = arena_create();
  arena_alloc(a, 64);  // the first chunk now lacks room for the request
  const size_t request = ARENA_CHUNK_SIZE + 1;
  const size_t rounded = round_up(request);
  char* big = as_char(arena_alloc(a, request));
  ASSERT_NE(a->current, &a->first);
  EXPECT_EQ(arena_chunk_capacity(a->current), rounded + ARENA_CHUNK_SIZE);
  std::memset(big, 0x5A, request);  // all of it is ours
  // The rest of that chunk serves later small requests.
  ArenaChunk* chunk = a->current;
  char* small = as_char(arena_alloc(a, 8));
  EXPECT_EQ(a->current, chunk);
  EXPECT_EQ(small, big + rounded);
  arena_destroy(a);
}

TEST_F(ArenaTest, DestroyedChunksServeLaterArenasFirstFit) {
  Arena* a = arena_create();
  arena_alloc(a, 64);
  arena_alloc(a, 2 * ARENA_CHUNK_SIZE);  // a big second chunk
  ArenaChunk* big = a->current;
  const uint64_t obtained = arena_state.system_bytes;
  arena_destroy(a);
  // The chain joins the spare list in its order.
  EXPECT_EQ(spare_list(), (std::vector<ArenaChunk*>{reinterpret_cast<ArenaChunk*>(a), big}));

  Arena* b = arena_create();  // the destroyed arena's first chunk, record and all
  EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(a));
  Arena* c = arena_create();  // first fit: the big chunk fits, so it is taken
  EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(big));
  EXPECT_EQ(arena_chunk_capacity(&c->first), arena_chunk_capacity(big));
  EXPECT_EQ(arena_state.system_bytes, obtained);  // no new system block so far
  EXPECT_TRUE(spare_list().empty());
  Arena* d = arena_create();
  EXPECT_GT(arena_state.system_bytes, obtained);
  arena_destroy(d);
  arena_destroy(c);
  arena_destroy(b);
}

TEST_F(ArenaTest, ReleaseGivesBackEverythingSinceTheMark) {
  Arena* a = arena_create();
  arena_alloc(a, 40);
  arena_mark(a);
  ArenaMark* mark = a->mark_record;
  EXPECT_EQ(a->mark_chunk, &a->first);
  // Spill into two more chunks.
  arena_alloc(a, ARENA_CHUNK_SIZE);
  ArenaChunk* second = a->current;
  arena_alloc(a, ARENA_CHUNK_SIZE);
  ArenaChunk* third = a->current;
  ASSERT_NE(second, third);
  ASSERT_TRUE(spare_list().empty());

  arena_release(a);
  EXPECT_EQ(spare_list(), (std::vector<ArenaChunk*>{second, third}));
  EXPECT_EQ(a->current, &a->first);
  EXPECT_EQ(a->mark_record, nullptr);
  EXPECT_EQ(a->mark_chunk, nullptr);
  // The mark's own record is freed too.
  EXPECT_EQ(arena_alloc(a, 8), static_cast<void*>(mark));
  arena_destroy(a);
}

TEST_F(ArenaTest, MarksNestAndReleaseWithinOneChunkFreesNoChunk) {
  Arena* a = arena_create();
  arena_mark(a);
  ArenaMark* outer = a->mark_record;
  char* p = as_char(arena_alloc(a, 24));
  std::memset(p, 0xAB, 24);
  arena_mark(a);
  ArenaMark* inner = a->mark_record;
  arena_alloc(a, 3 * ARENA_CHUNK_SIZE);
  arena_release(a);  // inner
  EXPECT_EQ(spare_list().size(), 1u);
  EXPECT_EQ(a->mark_record, outer);
  EXPECT_EQ(arena_alloc(a, 1), static_cast<void*>(inner));
  arena_release(a);  // outer: nothing to hand back
  EXPECT_EQ(spare_list().size(), 1u);
  EXPECT_EQ(a->mark_record, nullptr);
  // calloc clears memory that held stale data.
  char* q = as_char(arena_calloc(a, 64));
  EXPECT_EQ(static_cast<void*>(q), static_cast<void*>(outer));
  for (int i = 0; i < 64; i++) EXPECT_EQ(q[i], 0) << i;
  arena_destroy(a);
}

void* no_memory(size_t) { return nullptr; }

TEST_F(ArenaTest, OutOfMemoryEndsTheLinkWithTheBlockSize) {
  struct Case {
    size_t request;  // 0: arena_create itself
    std::string message;
  };
  const size_t first_block = sizeof(Arena) + ARENA_CHUNK_SIZE + A;
  const size_t big = 100000;
  const Case cases[] = {
      {0, "Arena: Malloc could not allocate " + std::to_string(first_block) + " bytes of memory.\n"},
      {big, "Arena: Malloc could not allocate " +
                std::to_string(sizeof(Arena) + round_up(big) + ARENA_CHUNK_SIZE + A) +
                " bytes of memory.\n"},
      // A request near the top of the address range must not wrap to a
      // small block.
      {SIZE_MAX - 3, "Arena: Malloc could not allocate " + std::to_string(SIZE_MAX) +
                         " bytes of memory.\n"},
  };
  for (const Case& c : cases) {
    Arena* a = c.request ? arena_create() : nullptr;
    arena_state.system_alloc = no_memory;
    testing::internal::CaptureStderr();
    int status = 0;
    try {
      if (c.request)
        arena_alloc(a, c.request);
      else
        arena_create();
    } catch (const LinkExit& e) {
      status = e.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(status, 1);
    arena_state.system_alloc = nullptr;
    if (a) arena_destroy(a);
  }
}

TEST(ArenaDeath, ReleaseWithoutMarkStops) {
  Arena* a = arena_create();
  EXPECT_DEATH(arena_release(a), "Assertion failed: arena && arena->mark_record, file arena, line");
  arena_destroy(a);
}

TEST(SortedSearch, FindsOrGivesTheInsertionPlace) {
  const uint32_t v[] = {10, 20, 30};
  struct Case {
    const uint32_t* array;
    int n;
    uint32_t key;
    int found;
    int index;
  };
  const Case cases[] = {
      {nullptr, 0, 7, 0, 0},  {v, 3, 25, 0, 2}, {v, 3, 30, 1, 2}, {v, 3, 5, 0, 0},
      {v, 3, 10, 1, 0},       {v, 3, 99, 0, 3}, {v, 3, 20, 1, 1}, {v, 1, 10, 1, 0},
  };
  for (const Case& c : cases) {
    int index = -7;
    EXPECT_EQ(sorted_search(c.array, c.n, c.key, &index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
  // Comparisons are unsigned.
  const uint32_t w[] = {1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  int index = -1;
  EXPECT_EQ(sorted_search(w, 4, 0xFFFFFFFFu, &index), 1);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(sorted_search(w, 4, 0x80000001u, &index), 0);
  EXPECT_EQ(index, 3);
}

}  // namespace
