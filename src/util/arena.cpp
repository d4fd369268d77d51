// Arena allocator and the sorted-array search (see arena.h).
#include "util/arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "util/uassert.h"

ArenaState arena_state;

namespace {

constexpr const char* UNIT = "arena";

// Sizes are computed in size_t throughout: a request near the top of the
// 32-bit range must not wrap to a small block.
size_t round_up(size_t x) { return (x + (ARENA_ALIGN - 1)) & ~static_cast<size_t>(ARENA_ALIGN - 1); }

char* align_up(char* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<char*>((a + (ARENA_ALIGN - 1)) & ~static_cast<uintptr_t>(ARENA_ALIGN - 1));
}

char* record_room_end(ArenaChunk* chunk) { return reinterpret_cast<char*>(chunk) + sizeof(Arena); }

// A block of at least *size bytes from the system; *size becomes its size.
//
// The suffix tree of the compressor is a few megabytes read in no order at
// all: with 4 KiB pages nearly every look-up also misses the address
// translation cache, and the kernel takes a fault for each page on its first
// touch.  Blocks of 2 MiB and more are therefore whole 2 MiB pages where the
// system offers them (madvise is a request; without it the block is an
// ordinary one).
void* system_block(size_t* size) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  if (*size < HUGE_PAGE) return std::malloc(*size);
  const size_t rounded = (*size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* mem = std::aligned_alloc(HUGE_PAGE, rounded);
  if (!mem) return std::malloc(*size);
#ifdef MADV_HUGEPAGE
  madvise(mem, rounded, MADV_HUGEPAGE);
#endif
  *size = rounded;
  return mem;
}

// A chunk that can serve a payload of p: the first spare one large enough,
// else a new block with room for an arena record, p bytes and the rounding of
// the first allocation address.  A large request gets ARENA_CHUNK_SIZE bytes
// of headroom so that the small requests after it fit in the same chunk.
ArenaChunk* acquire_chunk(size_t p) {
  for (ArenaChunk** link = &arena_state.spare; *link; link = &(*link)->next) {
    ArenaChunk* chunk = *link;
    if (arena_chunk_capacity(chunk) >= p) {
      *link = chunk->next;
      return chunk;
    }
  }
  // A size that cannot even be expressed as a block fails like any other.
  constexpr size_t OVERHEAD = ARENA_CHUNK_SIZE + sizeof(Arena) + ARENA_ALIGN;
  bool representable = p <= SIZE_MAX - OVERHEAD;
  if (p > ARENA_CHUNK_SIZE && representable) p += ARENA_CHUNK_SIZE;
  size_t block = representable ? sizeof(Arena) + p + ARENA_ALIGN : SIZE_MAX;
  void* mem = nullptr;
  if (representable) mem = arena_state.system_alloc ? arena_state.system_alloc(block) : system_block(&block);
  if (!mem) {
    std::fprintf(stderr, "Arena: Malloc could not allocate %zu bytes of memory.\n", block);
    if (arena_state.out_of_memory) arena_state.out_of_memory();
    std::exit(1);
  }
  arena_state.system_bytes += block;
  ArenaChunk* chunk = static_cast<ArenaChunk*>(mem);
  chunk->next = nullptr;
  chunk->end = record_room_end(chunk) + p;
  return chunk;
}

}  // namespace

size_t arena_chunk_capacity(const ArenaChunk* chunk) {
  return static_cast<size_t>(chunk->end - (reinterpret_cast<const char*>(chunk) + sizeof(Arena)));
}

void arena_reset() {
  ArenaChunk* c = arena_state.spare;
  while (c) {
    ArenaChunk* next = c->next;
    std::free(c);
    c = next;
  }
  auto hook = arena_state.out_of_memory;
  arena_state = ArenaState{};
  arena_state.out_of_memory = hook;
}

void arena_set_out_of_memory_hook(void (*hook)()) { arena_state.out_of_memory = hook; }

Arena* arena_create() {
  ArenaChunk* chunk = acquire_chunk(ARENA_CHUNK_SIZE);
  char* end = chunk->end;
  Arena* a = reinterpret_cast<Arena*>(chunk);
  a->first.next = nullptr;
  a->first.end = end;
  a->current = &a->first;
  a->free_ptr = align_up(record_room_end(chunk));
  a->limit = end;
  a->mark_chunk = nullptr;
  a->mark_record = nullptr;
  return a;
}

void* arena_alloc(Arena* arena, size_t size) {
  UTIL_ASSERT(arena, UNIT);
  size_t b = size > SIZE_MAX - ARENA_ALIGN ? SIZE_MAX : round_up(size);
  if (static_cast<size_t>(arena->limit - arena->free_ptr) < b) {
    ArenaChunk* chunk = acquire_chunk(b > ARENA_CHUNK_SIZE ? b : ARENA_CHUNK_SIZE);
    // The tail of the previous chunk stays unused while the arena lives.
    arena->current->next = chunk;
    arena->current = chunk;
    arena->free_ptr = align_up(reinterpret_cast<char*>(chunk) + sizeof(ArenaChunk));
    arena->limit = chunk->end;
  }
  void* p = arena->free_ptr;
  arena->free_ptr += b;
  return p;
}

void* arena_calloc(Arena* arena, size_t size) {
  void* p = arena_alloc(arena, size);
  std::memset(p, 0, size);
  return p;
}

void arena_mark(Arena* arena) {
  ArenaMark* m = static_cast<ArenaMark*>(arena_alloc(arena, sizeof(ArenaMark)));
  m->prev_chunk = arena->mark_chunk;
  m->prev_mark = arena->mark_record;
  arena->mark_chunk = arena->current;
  arena->mark_record = m;
}

void arena_release(Arena* arena) {
  UTIL_ASSERT(arena && arena->mark_record, UNIT);
  ArenaChunk* old = arena->current;
  ArenaChunk* mark_chunk = arena->mark_chunk;
  ArenaMark* m = arena->mark_record;
  arena->current = mark_chunk;
  arena->free_ptr = reinterpret_cast<char*>(m);
  arena->limit = mark_chunk->end;
  arena->mark_chunk = m->prev_chunk;
  arena->mark_record = m->prev_mark;
  if (old != mark_chunk) {
    // The chunks appended since the mark join the spare list as one run.
    old->next = arena_state.spare;
    arena_state.spare = mark_chunk->next;
  }
}

void arena_destroy(Arena* arena) {
  UTIL_ASSERT(arena, UNIT);
  arena->current->next = arena_state.spare;
  arena_state.spare = &arena->first;
}

int sorted_search(const uint32_t* array, int n, uint32_t key, int* index) {
  int lo = 0;
  int hi = n - 1;
  while (hi >= lo) {
    int mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without the overflow
    if (key == array[mid]) {
      *index = mid;
      return 1;
    }
    if (key < array[mid])
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  *index = lo;
  return 0;
}
