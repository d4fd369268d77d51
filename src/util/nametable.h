// NameTable: a flat open-addressing index from names to records.
//
// The linker looks names up all the time: every symbol record of pass 1,
// every area record, every symbol line of the library pass.  A node-based
// std::unordered_map<std::string, ...> costs a heap node per entry and a
// chain of dependent loads per probe, each likely a cache miss once the
// table outgrows the cache.  Here the slots are one array of 24-byte
// entries; a probe compares the stored hash first, so a name's characters
// are read only for a slot that almost surely holds it.
//
//   NameTable t;
//   uint32_t h = name_hash(p, n);
//   NameSlot* s = nametable_insert(&t, p, n, h);  // s->value is null when new
//   if (!s->value) {
//     Record* r = make_record(p, n);
//     s->value = r;
//     s->name = r->name.data();                   // the record's own copy
//   }
//   void* r = nametable_find(&t, p, n, h);        // null when absent
//
// The table stores the caller's pointer to the name, not a copy: the names
// live in the records the table indexes (or in the input text, which stays
// in memory for the whole link), so entering a name costs no allocation.
// Linear probing over a power-of-two array that doubles at half load keeps
// the expected probe count near 1.5.  Nothing is ever removed; the index is
// given back whole with nametable_reset.
//
// NameIndex, at the end, is the same index in a third of the room, for a
// table whose owner numbers its entries: see there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

struct NameSlot {
  const char* name = nullptr;  // null: empty slot
  uint32_t length = 0;
  uint32_t hash = 0;
  void* value = nullptr;
};

struct NameTable {
  std::vector<NameSlot> slots;  // a power of two in size, or empty
  uint32_t count = 0;
};

// A hash of the bytes p[0..n-1], eight at a time.  The last bytes (most
// names are shorter than eight) are taken in at most two loads rather than
// one by one: the eight bytes ending the name when it has eight, else two
// four-byte loads that may overlap, else the first, middle and last byte,
// which for one to three bytes are all of them.  With the length mixed in
// first, no two names of one length give the same last word.  The values
// only place names in the index; nothing else depends on them.
inline uint32_t name_hash(const char* p, size_t n) {
  const char* const start = p;
  const size_t total = n;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  if (n > 0 && total >= 8) {
    std::memcpy(&w, start + total - 8, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    w = first | static_cast<uint64_t>(last) << 32;
  } else if (n > 0) {
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    w = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  // A multiply carries a bit only upwards, so the high bytes of the last
  // word are folded down before the last multiply: the index takes the
  // low bits.
  h = (h ^ w) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// Whether the n bytes at a and at b are the same.  The names of a link are
// short, and for up to sixteen bytes two loads from each side (which may
// overlap) answer without a call into the library's memcmp, which a probe
// that found its hash would otherwise make for every symbol record.  Only
// bytes inside the n are read.
inline bool name_equal(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

inline void* nametable_find(const NameTable* t, const char* name, size_t length, uint32_t hash) {
  if (t->slots.empty()) return nullptr;
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  const NameSlot* slots = t->slots.data();
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const NameSlot& s = slots[i];
    if (!s.name) return nullptr;
    if (s.hash == hash && s.length == length && name_equal(s.name, name, length)) return s.value;
  }
}

// Doubles the array (or makes the first one); see nametable.cpp.
void nametable_grow(NameTable* t);

// The slot of `name`, entered with a null value when the name is new.  The
// slot keeps the pointer `name` until the caller points it at the lasting
// copy of the same characters; it stays valid until the next insertion.
// Inline, as nametable_find is: the reader enters or finds a name for every
// symbol record, and the call cost a third of the work.
inline NameSlot* nametable_insert(NameTable* t, const char* name, size_t length, uint32_t hash) {
  if (2 * (static_cast<size_t>(t->count) + 1) > t->slots.size()) nametable_grow(t);
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  NameSlot* slots = t->slots.data();
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    NameSlot& s = slots[i];
    if (!s.name) {
      s.name = name;
      s.length = static_cast<uint32_t>(length);
      s.hash = hash;
      s.value = nullptr;
      t->count++;
      return &s;
    }
    if (s.hash == hash && s.length == length && name_equal(s.name, name, length)) return &s;
  }
}

// Empties the table and gives its memory back.
void nametable_reset(NameTable* t);

// NameIndex: the index of a table whose owner numbers its entries and can
// name entry n without the index's help.
//
// The symbol table is the largest index of a link, some two names per
// module, and at half load its 24-byte slots came to more memory than the
// symbols themselves.  A slot here is 8 bytes, the name's hash and the
// entry's number; the characters are read through the owner (name_of) only
// when the stored hash matches, which outside a collision of 32-bit hashes
// means at the entry the caller is about to read anyway.  Probing, growth
// at half load and the expected probe count are NameTable's.
//
//   NameIndex t;
//   auto name_of = [&](uint32_t n) { return std::string_view(records[n]...); };
//   uint32_t n = nameindex_insert(&t, p, len, h, next_number, name_of);
//   if (n == next_number) make_record(next_number, p, len);   // it was new
//   uint32_t m = nameindex_find(&t, p, len, h, name_of);      // 0: absent
//
// Numbers are the owner's and never 0 (the empty slot); name_of(n) gives a
// std::string_view of entry n's characters.
struct NameRef {
  uint32_t hash = 0;
  uint32_t entry = 0;  // 0: empty slot
};

struct NameIndex {
  std::vector<NameRef> slots;  // a power of two in size, or empty
  uint32_t count = 0;
};

template <class NameOf>
inline uint32_t nameindex_find(const NameIndex* t, const char* name, size_t length, uint32_t hash,
                               const NameOf& name_of) {
  if (t->slots.empty()) return 0;
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  const NameRef* slots = t->slots.data();
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const NameRef& s = slots[i];
    if (!s.entry) return 0;
    if (s.hash == hash) {
      const std::string_view stored = name_of(s.entry);
      if (stored.size() == length && name_equal(stored.data(), name, length)) return s.entry;
    }
  }
}

// Doubles the array (or makes the first one); see nametable.cpp.
void nameindex_grow(NameIndex* t);

// The number of the entry named `name`.  A new name is entered as `fresh`
// (not 0) and `fresh` is returned: the caller then makes entry `fresh`
// answer name_of with the same characters before the next look-up.
template <class NameOf>
inline uint32_t nameindex_insert(NameIndex* t, const char* name, size_t length, uint32_t hash, uint32_t fresh,
                                 const NameOf& name_of) {
  if (2 * (static_cast<size_t>(t->count) + 1) > t->slots.size()) nameindex_grow(t);
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  NameRef* slots = t->slots.data();
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    NameRef& s = slots[i];
    if (!s.entry) {
      s.hash = hash;
      s.entry = fresh;
      t->count++;
      return fresh;
    }
    if (s.hash == hash) {
      const std::string_view stored = name_of(s.entry);
      if (stored.size() == length && name_equal(stored.data(), name, length)) return s.entry;
    }
  }
}

// Makes room for `entries` entries in all without growing again, when the
// owner knows or can estimate their number before entering them: each
// doubling re-enters every slot made so far.  Up to about a million
// slots; an index that needs more grows into them.
void nameindex_reserve(NameIndex* t, size_t entries);

// Empties the index and gives its memory back.
void nameindex_reset(NameIndex* t);
