// NameTable and NameIndex (see nametable.h): growth and reset.
#include "util/nametable.h"

namespace {

// Big enough for a small link without growing, small enough to cost nothing.
constexpr uint32_t FIRST_SIZE = 512;

// Re-enters every slot into an array twice the size; a slot's place depends
// only on its stored hash, so no name is read again.  Both tables grow so.
template <class Slot, class Used>
void grow_slots(std::vector<Slot>* slots, Used used) {
  std::vector<Slot> old = std::move(*slots);
  slots->assign(old.empty() ? FIRST_SIZE : old.size() * 2, Slot{});
  const uint32_t mask = static_cast<uint32_t>(slots->size()) - 1;
  for (const Slot& s : old) {
    if (!used(s)) continue;
    uint32_t i = s.hash & mask;
    while (used((*slots)[i])) i = (i + 1) & mask;
    (*slots)[i] = s;
  }
}

}  // namespace

void nametable_grow(NameTable* t) {
  grow_slots(&t->slots, [](const NameSlot& s) { return s.name != nullptr; });
}

void nametable_reset(NameTable* t) { *t = NameTable{}; }

void nameindex_grow(NameIndex* t) {
  grow_slots(&t->slots, [](const NameRef& s) { return s.entry != 0; });
}

void nameindex_reset(NameIndex* t) { *t = NameIndex{}; }
