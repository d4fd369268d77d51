// Arena: bump allocation of short-lived records that die together.
//
// The compressor and its structures (hash tables, range sets, suffix trees)
// make many small records whose lifetimes end at the same moment.  An arena
// hands that memory out by advancing a pointer through large chunks; it never
// frees a single object, it can give back everything allocated since a
// recorded mark, and when it is destroyed its chunks go to one process-wide
// spare list from which later arenas are served.  Chunks are never returned
// to the system during a run, so building and tearing down arenas repeatedly
// costs no system allocation once enough chunks exist.
//
//   Arena* a = arena_create();          // first chunk, 12288 bytes to serve
//   Key* k = (Key*)arena_alloc(a, sizeof(Key));
//   arena_mark(a);                      // release point
//   ... temporary records ...
//   arena_release(a);                   // everything since the mark is gone
//   arena_destroy(a);                   // all chunks onto the spare list
//
// Layout of a chunk: a two-word header (next, end), then room for a whole
// arena record, then the chunk's capacity.  Every chunk has that room so that
// any spare chunk can become the first chunk of a new arena, whose record
// then lives at the chunk's start.  The first chunk of an arena serves its
// capacity; a chunk appended later serves from just after its header, so it
// also uses the room that it does not need for a record.
//
// Sizes and first addresses are rounded up to ARENA_ALIGN.  Four bytes would
// do for a 32-bit machine; on this platform the arena's clients store
// pointers and 64-bit values, so the arena keeps the alignment malloc() gives.
//
// An allocation that the system cannot satisfy ends the link with
// "Arena: Malloc could not allocate %d bytes of memory.\n" and status 1.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned ARENA_CHUNK_SIZE = 12288;  // default payload of a chunk
constexpr unsigned ARENA_ALIGN = alignof(std::max_align_t);

struct ArenaChunk {
  ArenaChunk* next;  // following chunk of the arena or of the spare list
  char* end;         // one past the chunk's last usable byte
};

// Allocated inside the arena by arena_mark(); the previous mark, so that
// marks nest.
struct ArenaMark {
  ArenaChunk* prev_chunk;
  ArenaMark* prev_mark;
};

// Lives at the start of the arena's first chunk (its first field is that
// chunk's header).  Its size is a multiple of the alignment, so the first
// allocation starts right after it and a first chunk serves all its capacity.
struct alignas(ARENA_ALIGN) Arena {
  ArenaChunk first;         // header of the first chunk
  ArenaChunk* current;      // chunk allocations are served from (last of the chain)
  char* free_ptr;           // next address to hand out
  char* limit;              // current->end
  ArenaChunk* mark_chunk;   // chunk that was current at the latest mark, or null
  ArenaMark* mark_record;   // the latest mark's record, or null
};

struct ArenaState {
  ArenaChunk* spare = nullptr;  // process-wide list of spare chunks
  // Where chunks come from; tests replace it to see the out-of-memory path.
  void* (*system_alloc)(size_t) = nullptr;
  uint64_t system_bytes = 0;    // total obtained from the system (statistics)
  // Called after the out-of-memory message; it must not return.  The support
  // structures know nothing of the program around them, so whoever owns the
  // program's exit path installs it (the diagnostics do, at every reset).
  // Without one the process ends with status 1.  arena_reset() keeps it.
  void (*out_of_memory)() = nullptr;
};
extern ArenaState arena_state;

// Gives every spare chunk back to the system and empties the list; for the
// start of a run or of a test.  Live arenas keep their chunks: a spare chunk
// belongs to no arena.
void arena_reset();
void arena_set_out_of_memory_hook(void (*hook)());

Arena* arena_create();
void* arena_alloc(Arena* arena, size_t size);
void* arena_calloc(Arena* arena, size_t size);
void arena_mark(Arena* arena);
void arena_release(Arena* arena);
void arena_destroy(Arena* arena);

// Capacity of a chunk: the bytes from the end of its arena-record room to end.
size_t arena_chunk_capacity(const ArenaChunk* chunk);

// Binary search in an ascending array of n values: 1 and the key's position
// in *index when found, else 0 and the position where the key would be
// inserted to keep the order.
int sorted_search(const uint32_t* array, int n, uint32_t key, int* index);
