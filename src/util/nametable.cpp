// NameTable and NameIndex (see nametable.h): growth and reset.
#include "util/nametable.h"

namespace {

// Big enough for a small link without growing, small enough to cost nothing.
constexpr uint32_t FIRST_SIZE = 512;
// The most slots a reservation makes: past that, an estimate is more likely
// wrong than the index is likely to need it, and growth takes over.
constexpr size_t RESERVE_MAX = size_t{1} << 20;

// Re-enters every slot into an array of `size` (a power of two, larger than
// the old one); a slot's place depends only on its stored hash, so no name
// is read again.  Both tables grow so.
template <class Slot, class Used>
void resize_slots(std::vector<Slot>* slots, size_t size, Used used) {
  std::vector<Slot> old = std::move(*slots);
  slots->assign(size, Slot{});
  const uint32_t mask = static_cast<uint32_t>(slots->size()) - 1;
  for (const Slot& s : old) {
    if (!used(s)) continue;
    uint32_t i = s.hash & mask;
    while (used((*slots)[i])) i = (i + 1) & mask;
    (*slots)[i] = s;
  }
}

bool index_slot_used(const NameRef& s) { return s.entry != 0; }

template <class Slot>
size_t doubled(const std::vector<Slot>& slots) {
  return slots.empty() ? FIRST_SIZE : slots.size() * 2;
}

}  // namespace

void nametable_grow(NameTable* t) {
  resize_slots(&t->slots, doubled(t->slots), [](const NameSlot& s) { return s.name != nullptr; });
}

void nametable_reset(NameTable* t) { *t = NameTable{}; }

void nameindex_grow(NameIndex* t) {
  resize_slots(&t->slots, doubled(t->slots), index_slot_used);
}

void nameindex_reserve(NameIndex* t, size_t entries) {
  size_t size = t->slots.empty() ? FIRST_SIZE : t->slots.size();
  while (size < 2 * entries && size <= RESERVE_MAX / 2) size *= 2;
  if (size > t->slots.size()) resize_slots(&t->slots, size, index_slot_used);
}

void nameindex_reset(NameIndex* t) { *t = NameIndex{}; }
