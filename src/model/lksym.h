// The global symbol table: 512 buckets chained from their heads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/lkdiag.h"
#include "model/lkmodel.h"
#include "util/nametable.h"

// SYM_MOVED: the compressor moved the symbol (its address is in SymState::moved).
enum : unsigned { SYM_DEF = 2, SYM_ABS = 4, SYM_CB = 8, SYM_CE = 16, SYM_MOVED = 32 };
constexpr int SYM_HASH_SIZE = 512;

// A link has some two symbols per module, so the record is kept small and
// without a destructor: its name lies in the record blocks (model/recname.h),
// and the address after compression, which only a compressed link has, in
// a table beside (SymState::moved).
struct Symbol {
  Symbol* next = nullptr;            // next in the same bucket
  AreaSegment* segment = nullptr;    // value is relative to it unless SYM_ABS
  RecordName name;                   // at most 128 significant characters
  unsigned flags = 0;
  uint32_t value = 0;
};

// Symbols are numbered from 1 in the order they are made; the records lie
// in blocks of SYM_BLOCK, so that a number finds its record without a table
// of pointers (the name index holds numbers, see sym_lookup).  Under
// AddressSanitizer every symbol has a block of its own, as every record
// has (base/lkdiag.h), so that a write past one is caught.
constexpr uint32_t SYM_BLOCK_SHIFT = DIAG_RECORD_OWN_BLOCKS ? 0 : 8;
constexpr uint32_t SYM_BLOCK = uint32_t{1} << SYM_BLOCK_SHIFT;

// The room of one symbol in a block.  A block is left as it comes from the
// allocator and each symbol is made in its room only when it is entered:
// made all at once with the block, the records cost as much again as
// entering their names.
struct SymbolRoom {
  alignas(Symbol) unsigned char bytes[sizeof(Symbol)];
};

struct SymState {
  // The buckets give the walk order; symbols enter them only through
  // sym_lookup, which also keeps `index` (name -> number) for fast lookups.
  Symbol* buckets[SYM_HASH_SIZE] = {};
  NameIndex index;
  std::vector<std::unique_ptr<SymbolRoom[]>> blocks;
  uint32_t count = 0;  // symbols made; the newest is number `count`
  std::unordered_map<const Symbol*, uint32_t> moved;  // the symbols with SYM_MOVED
  bool cmdline_eval = false;
};
extern SymState sym_state;

void sym_reset();
// Room in the index for `symbols` names before they are entered (an
// estimate: more are entered all the same, and fewer cost only the room).
void sym_reserve(size_t symbols);
// Names are cut to their LEX_NAME_MAX significant characters here.
Symbol* sym_lookup(std::string_view name, bool create);
// The symbol's value: its address after compression when it moved, its
// own value when absolute or of no segment, else its offset from its
// segment's address.  Inline for the common case: relocation and the map
// ask it of every symbol they name.
uint32_t sym_value_rare(const Symbol* sym);
inline uint32_t sym_value(const Symbol* sym);
bool sym_find_value(const char* name, uint32_t* out);
// The address after compression; 0 = not moved (and setting 0 undoes a move).
void sym_set_moved(Symbol* sym, uint32_t address);
uint32_t sym_moved(const Symbol* sym);

inline uint32_t sym_value(const Symbol* sym) {
  // A moved symbol, and the -d definitions' reading, which refuses an
  // address not yet known, go the long way.
  if ((sym->flags & SYM_MOVED) || sym_state.cmdline_eval) return sym_value_rare(sym);
  if (!sym->segment || (sym->flags & SYM_ABS)) return sym->value;
  return sym->value + sym->segment->address;
}

// Every symbol, bucket 0 to 511, each chain from its head.
template <class F>
void sym_for_each(F&& visit) {
  for (Symbol* head : sym_state.buckets)
    for (Symbol* s = head; s; s = s->next) visit(s);
}

// Every symbol in the order it was made, number 1 first.  For a walker whose
// result does not depend on the order (the map sorts what it finds): the
// records lie side by side, and the symbols of one module come together.
template <class F>
void sym_for_each_made(F&& visit) {
  const uint32_t count = sym_state.count;
  if (count == 0) return;
  // Block by block: number n is place n of the blocks, and place 0 is none;
  // every place up to `count` holds the symbol made in it.
  for (uint32_t base = 0; base <= count; base += SYM_BLOCK) {
    SymbolRoom* block = sym_state.blocks[base >> SYM_BLOCK_SHIFT].get();
    const uint32_t end = count - base < SYM_BLOCK ? count - base + 1 : SYM_BLOCK;
    for (uint32_t k = base == 0 ? 1 : 0; k < end; ++k)
      visit(std::launder(reinterpret_cast<Symbol*>(block[k].bytes)));
  }
}

// Effects of an object file's symbol record (pass 1).  The definition takes
// the segment of the most recent area record.
Symbol* sym_define(std::string_view name, bool absolute, uint32_t value, AreaSegment* segment);
Symbol* sym_reference(std::string_view name, uint32_t value);

// While set (by the -d definitions), a symbol whose area has no address yet
// is refused rather than read as an offset from zero.
void sym_set_cmdline_eval(bool on);
