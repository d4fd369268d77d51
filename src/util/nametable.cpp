// NameTable and NameIndex (see nametable.h): growth and reset.
#include "util/nametable.h"

namespace {

// Big enough for a small link without growing, small enough to cost nothing.
constexpr uint32_t FIRST_SIZE = 512;

}  // namespace

// Re-enters every name into an array twice the size; a name's place depends
// only on its stored hash, so no name is read again.
void nametable_grow(NameTable* t) {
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

void nametable_reset(NameTable* t) { *t = NameTable{}; }

// As nametable_grow: a number's place depends only on its stored hash.
void nameindex_grow(NameIndex* t) {
  std::vector<NameRef> old = std::move(t->slots);
  t->slots.assign(old.empty() ? FIRST_SIZE : old.size() * 2, NameRef{});
  const uint32_t mask = static_cast<uint32_t>(t->slots.size()) - 1;
  for (const NameRef& s : old) {
    if (!s.entry) continue;
    uint32_t i = s.hash & mask;
    while (t->slots[i].entry) i = (i + 1) & mask;
    t->slots[i] = s;
  }
}

void nameindex_reset(NameIndex* t) { *t = NameIndex{}; }
