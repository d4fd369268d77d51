// NameTable (see nametable.h): insertion and growth.
#include "util/nametable.h"

namespace {

// Big enough for a small link without growing, small enough to cost nothing.
constexpr uint32_t FIRST_SIZE = 512;

// Re-enters every name into an array twice the size; a name's place depends
// only on its stored hash, so no name is read again.
void grow(NameTable* t) {
  std::vector<NameSlot> old = std::move(t->slots);
  t->slots.assign(old.empty() ? FIRST_SIZE : old.size() * 2, NameSlot{});
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  for (const NameSlot& s : old) {
    if (!s.name) continue;
    uint32_t i = s.hash & mask;
    while (t->slots[i].name) i = (i + 1) & mask;
    t->slots[i] = s;
  }
}

}  // namespace

NameSlot* nametable_insert(NameTable* t, const char* name, size_t length, uint32_t hash) {
  if (2 * (static_cast<size_t>(t->count) + 1) > t->slots.size()) grow(t);
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    NameSlot& s = t->slots[i];
    if (!s.name) {
      s.name = name;
      s.length = static_cast<uint32_t>(length);
      s.hash = hash;
      s.value = nullptr;
      t->count++;
      return &s;
    }
    if (s.hash == hash && s.length == length && std::memcmp(s.name, name, length) == 0) return &s;
  }
}

void nametable_reset(NameTable* t) { *t = NameTable{}; }
