// Open-addressing hash table (see xhashtable.h).
#include "util/xhashtable.h"

#include <cstring>

#include "util/arena.h"
#include "util/uassert.h"

namespace {

constexpr const char* UNIT = "util\\xhashtable";

size_t slot_bytes(uint32_t alloc) { return static_cast<size_t>(alloc) * (sizeof(XHashEntry) + 1); }

void allocate_arrays(XHashTable* tab) {
  tab->slots = static_cast<XHashEntry*>(
      arena_calloc(tab->arena, static_cast<size_t>(tab->alloc) * sizeof(XHashEntry)));
  tab->deleted_marks = static_cast<uint8_t*>(arena_calloc(tab->arena, tab->alloc));
}

struct ProbeResult {
  bool found;
  uint32_t slot;
};

// The probe sequence shared by lookup, insert and delete.  Not found: the
// slot is where the key belongs, the first deleted slot met when there was
// one, else the empty slot that ended the search.  Tables whose keys are
// compared by identity (xhashtable_identity_compare) compare in the loop
// instead of through the callback.
template <bool Identity>
ProbeResult probe_with(XHashTable* tab, const void* key) {
  const uint32_t alloc = tab->alloc;
  tab->accesses++;
  // alloc is a power of two, so masking is the modulo.
  const uint32_t mask = alloc - 1;
  uint32_t h = tab->hashFunc1(key) & mask;
  uint32_t i2 = 1;
  if (tab->hashFunc2) {
    i2 = (tab->hashFunc2(key) & mask) | 1u;
    UTIL_ASSERT(i2 > 0 && i2 < alloc, UNIT);
  }
  bool have_deleted = false;
  uint32_t first_deleted = 0;
  // A deleted slot keeps its (non-null) key, so a null key alone marks an
  // empty slot, and the marker array is read only while markers exist.
  const bool markers = tab->deleted != 0;
  const XHashEntry* slots = tab->slots;
  for (uint32_t n = 1; n <= alloc; n++) {
    const void* stored = slots[h].key;
    if (!stored) {
      tab->probes += n;
      return {false, have_deleted ? first_deleted : h};
    }
    if (markers && tab->deleted_marks[h]) {
      if (!have_deleted) {
        have_deleted = true;
        first_deleted = h;
      }
    } else if (Identity ? stored == key : tab->compareFunc(stored, key) == 0) {
      tab->probes += n;
      return {true, h};
    }
    h = (h + i2) & mask;
  }
  // Cannot happen while the 90% rule holds: there is always an empty slot.
  std::fprintf(stderr, "internal error %s:%d\n", UNIT, __LINE__);
  UTIL_ASSERT(0, UNIT);
  return {false, 0};
}

ProbeResult probe(XHashTable* tab, const void* key) {
  return tab->compareFunc == xhashtable_identity_compare ? probe_with<true>(tab, key)
                                                         : probe_with<false>(tab, key);
}

void store(XHashTable* tab, uint32_t slot, void* key, void* value) {
  tab->slots[slot].key = key;
  tab->slots[slot].value = value;
  tab->count++;
  if (tab->deleted_marks[slot]) {
    tab->deleted_marks[slot] = 0;
    tab->deleted--;
  }
}

// Applied before every insertion, so that (live + deleted) / alloc <= 0.9
// holds at each probe and every probe sequence meets an empty slot.
void growth_check(XHashTable* tab) {
  UTIL_ASSERT(tab->alloc, UNIT);
  uint64_t used = static_cast<uint64_t>(tab->count) + tab->deleted;
  if (10 * used <= 9 * static_cast<uint64_t>(tab->alloc)) return;
  if (tab->count == 0) {
    // Only deleted markers left: start over in the same arrays.
    std::memset(tab->slots, 0, static_cast<size_t>(tab->alloc) * sizeof(XHashEntry));
    std::memset(tab->deleted_marks, 0, tab->alloc);
    tab->deleted = 0;
    return;
  }
  UTIL_ASSERT(tab->alloc <= UINT32_MAX / 2, UNIT);
  const uint32_t accesses = tab->accesses;
  const uint32_t probes = tab->probes;
  XHashEntry* old_slots = tab->slots;
  uint8_t* old_marks = tab->deleted_marks;
  const uint32_t old_alloc = tab->alloc;
  tab->leaked += slot_bytes(old_alloc);
  tab->alloc = old_alloc * 2;
  allocate_arrays(tab);
  tab->count = 0;
  tab->deleted = 0;
  for (uint32_t s = 0; s < old_alloc; s++) {
    if (old_marks[s] || !old_slots[s].key) continue;
    ProbeResult r = probe(tab, old_slots[s].key);
    store(tab, r.slot, old_slots[s].key, old_slots[s].value);
  }
  tab->accesses = accesses;
  tab->probes = probes;
}

// Moves the cursor to the first live slot at or after its index.
int scan(XHashIter* i, XHashEntry* e) {
  const XHashTable* tab = i->table;
  uint32_t s = i->slot;
  while (s < tab->alloc && (tab->deleted_marks[s] || !tab->slots[s].key)) s++;
  if (s >= tab->alloc) {
    i->slot = tab->alloc;
    e->key = nullptr;
    e->value = nullptr;
    return 0;
  }
  i->slot = s;
  *e = tab->slots[s];
  return 1;
}

}  // namespace

int xhashtable_identity_compare(const void* stored, const void* searched) {
  return stored == searched ? 0 : 1;
}

uint32_t xhashtable_size_for(uint32_t nelements) {
  if (nelements <= 16) return 16;
  uint32_t size = 1;
  while (size < nelements) {
    // Past 2^31 no power of two fits 32 bits; such a table could not be
    // allocated anyway, so the largest one stands for it.
    if (size == 0x80000000u) return size;
    size <<= 1;
  }
  return size;
}

XHashTable* xhashtable_create(uint32_t nelements, Arena* arena, XHashFunc hashFunc1,
                              XHashFunc hashFunc2, XHashCompare compareFunc, XHashFree freeFunc) {
  UTIL_ASSERT(nelements > 0, UNIT);
  UTIL_ASSERT(hashFunc1 && compareFunc, UNIT);
  bool owns = arena == nullptr;
  if (owns) arena = arena_create();
  XHashTable* tab = static_cast<XHashTable*>(arena_alloc(arena, sizeof(XHashTable)));
  *tab = XHashTable{};
  tab->arena = arena;
  tab->owns_arena = owns;
  tab->alloc = xhashtable_size_for(nelements);
  tab->hashFunc1 = hashFunc1;
  tab->hashFunc2 = hashFunc2;
  tab->compareFunc = compareFunc;
  tab->freeFunc = freeFunc;
  allocate_arrays(tab);
  return tab;
}

void xhashtable_destroy(XHashTable* t) {
  UTIL_ASSERT(t, UNIT);
  if (t->freeFunc) {
    for (uint32_t s = 0; s < t->alloc; s++)
      if (!t->deleted_marks[s] && t->slots[s].key) t->freeFunc(&t->slots[s]);
  }
  if (t->owns_arena) arena_destroy(t->arena);  // the record goes with it
}

uint32_t xhashtable_count(const XHashTable* t) {
  UTIL_ASSERT(t, UNIT);
  return t->count;
}

XHashEntry* xhashtable_lookup(XHashTable* tab, const void* key) {
  UTIL_ASSERT(tab && key, UNIT);
  ProbeResult r = probe(tab, key);
  return r.found ? &tab->slots[r.slot] : nullptr;
}

void* xhashtable_insert(XHashTable* tab, void* key, void* value) {
  UTIL_ASSERT(tab && key, UNIT);
  growth_check(tab);
  ProbeResult r = probe(tab, key);
  if (r.found) {
    // The stored key object stays; only the value changes.
    void* previous = tab->slots[r.slot].value;
    tab->slots[r.slot].value = value;
    return previous;
  }
  store(tab, r.slot, key, value);
  return nullptr;
}

void* xhashtable_delete(XHashTable* tab, const void* key) {
  UTIL_ASSERT(tab && key, UNIT);
  ProbeResult r = probe(tab, key);
  if (!r.found) return nullptr;
  XHashEntry* entry = &tab->slots[r.slot];
  void* value = entry->value;
  if (tab->freeFunc) tab->freeFunc(entry);
  // The key and value stay in the slot but are never compared or returned.
  tab->deleted_marks[r.slot] = 1;
  tab->deleted++;
  tab->count--;
  return value;
}

int xhashtable_first(XHashTable* t, XHashIter* i, XHashEntry* e) {
  UTIL_ASSERT(t && i && e, UNIT);
  i->table = t;
  i->slot = 0;
  i->visited = 0;
  return scan(i, e);
}

int xhashtable_more(const XHashIter* i) {
  UTIL_ASSERT(i, UNIT);
  return i->visited < i->table->count ? 1 : 0;
}

int xhashtable_next(XHashIter* i, XHashEntry* e) {
  UTIL_ASSERT(i && e, UNIT);
  i->visited++;
  // An exhausted cursor stays at the end instead of wrapping past it.
  if (i->slot < i->table->alloc) i->slot++;
  return scan(i, e);
}

void xhashtable_stats(const XHashTable* tab, FILE* out) {
  UTIL_ASSERT(tab, UNIT);
  std::fprintf(out, " %u entries (%u valid) of %u slots (%2.1f%% full)\n", tab->count + tab->deleted,
               tab->count, tab->alloc, tab->count * 100.0 / tab->alloc);
  double avg = tab->accesses ? static_cast<double>(tab->probes) / tab->accesses : 0.0;
  std::fprintf(out, " %u probes in %u accesses (avg %2.1f p/a)\n", tab->probes, tab->accesses, avg);
  if (tab->leaked != 0)
    std::fprintf(out, " %zu bytes total, %llu bytes leaked\n", slot_bytes(tab->alloc),
                 static_cast<unsigned long long>(tab->leaked));
}
