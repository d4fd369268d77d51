// The global symbol table.
//
// Every global name of the link is one Symbol in a table of 512 buckets.  The
// bucket of a name is the plain sum of its first 128 bytes; a new symbol goes
// to the head of its chain.  That order is visible: the map, the COFF writer,
// the compressor and the undefined-symbol report all walk the table bucket by
// bucket, each chain from its head, so the hash and the insertion rule are
// part of the output format and must not change.
//
// Names are significant to 128 characters with letter case kept; a longer
// name is the same symbol as its first 128 characters.
//
// Compiler-made names are much alike, so their byte sums crowd into a narrow
// band of buckets and the chains grow long (about 40 symbols a chain at
// 20000 symbols).  Lookups therefore go through a flat hash index kept beside
// the buckets (util/nametable's NameIndex, which holds the symbols' numbers);
// the buckets still decide every walk order.
#include "model/lksym.h"

#include <algorithm>
#include <cstring>

#include "base/lkdiag.h"
#include "model/lkmodel.h"

SymState sym_state;

namespace {


unsigned sym_hash(const char* name, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(name[i]);
  return sum % SYM_HASH_SIZE;
}

// Number n lies at place n of the blocks; place 0, which no symbol has,
// spares the subtraction on every look-up.
Symbol* symbol_number(uint32_t number) {
  return &sym_state.blocks[number >> SYM_BLOCK_SHIFT][number & (SYM_BLOCK - 1)];
}

// Blocks up to the one that holds number `number` (only the first symbol
// needs two: block 0 is where place 0 lies).
[[gnu::noinline]] void add_symbol_blocks(uint32_t number) {
  while (sym_state.blocks.size() <= number >> SYM_BLOCK_SHIFT)
    sym_state.blocks.emplace_back(new Symbol[SYM_BLOCK]);
}

// The next symbol, number count + 1, in the newest block or a new one.
Symbol* make_symbol() {
  const uint32_t number = ++sym_state.count;
  if ((number & (SYM_BLOCK - 1)) == 0 || number == 1) add_symbol_blocks(number);
  return symbol_number(number);
}

}  // namespace

void sym_reset() { sym_state = SymState{}; }

Symbol* sym_lookup(std::string_view name, bool create) {
  const size_t length = std::min(name.size(), size_t{LEX_NAME_MAX});
  const uint32_t hash = name_hash(name.data(), length);
  const auto name_of = [](uint32_t number) { return symbol_number(number)->name.view(); };
  if (!create) {
    const uint32_t found = nameindex_find(&sym_state.index, name.data(), length, hash, name_of);
    return found ? symbol_number(found) : nullptr;
  }
  const uint32_t fresh = sym_state.count + 1;
  const uint32_t found = nameindex_insert(&sym_state.index, name.data(), length, hash, fresh, name_of);
  if (found != fresh) return symbol_number(found);
  Symbol* s = make_symbol();
  s->name.assign(name.data(), length);
  unsigned bucket = sym_hash(name.data(), length);
  s->next = sym_state.buckets[bucket];
  sym_state.buckets[bucket] = s;
  return s;
}

uint32_t sym_value(const Symbol* sym) {
  if (sym->flags & SYM_MOVED) return sym_moved(sym);
  if (!sym->segment || (sym->flags & SYM_ABS)) return sym->value;
  const Area* area = sym->segment->area;
  if (sym_state.cmdline_eval && !(area && (area->state & AREA_BASE_SET))) {
    link_error("command line option: symbol '%s' address not yet known", sym->name.c_str());
    link_exit(1);
  }
  return sym->value + sym->segment->address;
}

bool sym_find_value(const char* name, uint32_t* out) {
  const Symbol* s = sym_lookup(name, false);
  if (!s) return false;
  *out = sym_value(s);
  return true;
}

void sym_set_moved(Symbol* sym, uint32_t address) {
  if (address != 0) {
    sym_state.moved[sym] = address;
    sym->flags |= SYM_MOVED;
  } else {
    sym_state.moved.erase(sym);
    sym->flags &= ~SYM_MOVED;
  }
}

uint32_t sym_moved(const Symbol* sym) {
  if (!(sym->flags & SYM_MOVED)) return 0;
  auto it = sym_state.moved.find(sym);
  return it != sym_state.moved.end() ? it->second : 0;
}

Symbol* sym_define(std::string_view name, bool absolute, uint32_t value, AreaSegment* segment) {
  Symbol* s = sym_lookup(name, true);
  if (s->flags & SYM_DEF) {
    link_error("multiple define: '%s'", s->name.c_str());
    // Like GNU ld's "first defined here": the module and file of the
    // definition that came first (a -d definition has no module).
    const Header* first = s->segment ? s->segment->header : nullptr;
    if (first && first->file)
      link_error_detail("'%s' first defined in module '%s' of %s", s->name.c_str(), first->module_name.c_str(),
                        first->file->is_extract ? "<library>" : ("'" + first->file->name + "'").c_str());
  }
  // A later definition replaces the earlier one whole, including whether it
  // is absolute, so that its value is read against its own segment.
  s->flags = (s->flags & ~SYM_ABS) | SYM_DEF | (absolute ? SYM_ABS : 0u);
  s->value = value;
  s->segment = segment;
  // The markers of the compressor's code blocks; a plain name is told from
  // them by its first character.
  if (s->name[0] == '$') {
    if (starts_with(s->name, "$cb$"))
      s->flags |= SYM_CB;
    else if (starts_with(s->name, "$ce$"))
      s->flags |= SYM_CE;
  }
  return s;
}

Symbol* sym_reference(std::string_view name, uint32_t value) {
  Symbol* s = sym_lookup(name, true);
  if (value != 0) link_error("non zero S_REF");
  return s;
}

void sym_set_cmdline_eval(bool on) { sym_state.cmdline_eval = on; }
