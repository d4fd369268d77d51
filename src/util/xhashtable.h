// XHashTable: an open-addressing hash table of opaque keys and values.
//
// Keys and values are untyped pointers; the user supplies the hashing and the
// key comparison as callbacks.  The compressor collects its candidate
// repeats in one.  (The suffix tree's edge table is a table of its own with
// the same probing, whose slots also carry a copy of the edge's fields.)
//
//   XHashTable* t = xhashtable_create(64, nullptr, key_hash, nullptr, key_cmp, nullptr);
//   xhashtable_insert(t, key, value);       // null: new; else the old value
//   XHashEntry* e = xhashtable_lookup(t, probe_key);
//   XHashIter it; XHashEntry out;
//   for (xhashtable_first(t, &it, &out); xhashtable_more(&it); xhashtable_next(&it, &out))
//     use(out.key, out.value);
//   xhashtable_stats(t, stderr);
//      20 entries (18 valid) of 32 slots (56.2% full)
//      41 probes in 38 accesses (avg 1.1 p/a)
//
// Slot counts are powers of two (at least 16).  A collision is resolved by
// double hashing when a second hash is given -- the step is that hash made
// odd, which with a power-of-two table visits every slot -- and by linear
// probing otherwise.  A deletion leaves a marker so that probe sequences that
// pass the slot stay intact; an insertion reuses the first marker its probe
// meets.  When live entries and markers together fill more than 90% of the
// slots, the next insertion first doubles the table (re-inserting the live
// entries in slot order) or, when nothing live is left, clears it in place.
// So every probe sequence meets an empty slot.  The arena cannot free single
// blocks, so the arrays abandoned by growth stay in it; the statistics count
// them as leaked bytes.  Accesses and probes are counted for the report; the
// re-insertions of a growth do not count.
//
// The table lives in an arena: the caller's, or one it creates and destroys
// with itself.  Entry pointers from lookup stay valid until the next
// insertion.  The table must not change during an iteration.
#pragma once

#include <cstdint>
#include <cstdio>

struct Arena;

struct XHashEntry {
  void* key;  // null marks an empty slot
  void* value;
};

using XHashFunc = uint32_t (*)(const void* key);
// (stored key, searched key) -> 0 when equal.
using XHashCompare = int (*)(const void* stored, const void* searched);
// Called with the entry when it is deleted or the table destroyed.
using XHashFree = void (*)(XHashEntry* entry);

struct XHashTable {
  Arena* arena;
  uint32_t alloc;         // slots; a power of two, at least 16
  uint32_t count;         // live entries
  uint32_t deleted;       // slots carrying a deleted marker
  XHashEntry* slots;
  uint8_t* deleted_marks; // 1 = the slot's entry was deleted
  XHashFunc hashFunc1;
  XHashFunc hashFunc2;    // null: linear probing
  XHashCompare compareFunc;
  XHashFree freeFunc;     // may be null
  uint32_t accesses;      // probe sequences started
  uint32_t probes;        // slots inspected
  uint64_t leaked;        // bytes of slot and marker arrays abandoned by growth
  bool owns_arena;
};

struct XHashIter {
  XHashTable* table;
  uint32_t slot;
  uint32_t visited;
};

// The comparison for keys that are values in their own right (an integer
// packed into the pointer): equal when the pointers are.  A table created
// with it compares without calling back.
int xhashtable_identity_compare(const void* stored, const void* searched);

// Slot count for an expected number of elements: 16, or the smallest power
// of two not below it.
uint32_t xhashtable_size_for(uint32_t nelements);

XHashTable* xhashtable_create(uint32_t nelements, Arena* arena, XHashFunc hashFunc1,
                              XHashFunc hashFunc2, XHashCompare compareFunc, XHashFree freeFunc);
void xhashtable_destroy(XHashTable* t);
uint32_t xhashtable_count(const XHashTable* t);
XHashEntry* xhashtable_lookup(XHashTable* tab, const void* key);
void* xhashtable_insert(XHashTable* tab, void* key, void* value);
void* xhashtable_delete(XHashTable* tab, const void* key);

int xhashtable_first(XHashTable* t, XHashIter* i, XHashEntry* e);
int xhashtable_more(const XHashIter* i);
int xhashtable_next(XHashIter* i, XHashEntry* e);

void xhashtable_stats(const XHashTable* tab, FILE* out);
