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
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/lkdiag.h"
#include "model/lkmodel.h"

SymState sym_state;

namespace {


// The word w read from memory, without its first k bytes in memory order
// (k less than eight), as zeros.
template <class Word>
Word drop_first_bytes(Word w, size_t k) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<Word>(uint64_t{w} >> (8 * k));
  else
    return static_cast<Word>(uint64_t{w} << (8 * k));
}

// The sum of the eight bytes of w: byte pairs added into four 16-bit lanes
// (at most 510 each), then the lanes added into the top one by a multiply
// (at most 2040, so no lane carries into the next).
unsigned word_byte_sum(uint64_t w) {
  constexpr uint64_t LOW_BYTES = 0x00FF00FF00FF00FFull;
  const uint64_t pairs = (w & LOW_BYTES) + ((w >> 8) & LOW_BYTES);
  return static_cast<unsigned>((pairs * 0x0001000100010001ull) >> 48);
}

// The bucket: the byte sum of the name, taken eight bytes at a time.  The
// bytes after the last whole word are read as the word that ends the name
// (or, below eight, as two four-byte words), without the bytes already
// summed: only bytes inside the name are read.  Every new symbol is summed,
// and byte by byte that was a fifth of making it.
unsigned sym_hash(const char* name, size_t length) {
  unsigned sum = 0;
  size_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, name + i, 8);
    sum += word_byte_sum(w);
  }
  const size_t rest = length - i;
  if (rest > 0 && length >= 8) {
    uint64_t w;
    std::memcpy(&w, name + length - 8, 8);
    sum += word_byte_sum(drop_first_bytes(w, 8 - rest));
  } else if (rest >= 4) {
    uint32_t first, last;
    std::memcpy(&first, name, 4);
    std::memcpy(&last, name + length - 4, 4);
    sum += word_byte_sum(first | uint64_t{drop_first_bytes(last, 8 - rest)} << 32);
  } else {
    for (; i < length; ++i) sum += static_cast<unsigned char>(name[i]);
  }
  return sum % SYM_HASH_SIZE;
}

// Number n lies at place n of the blocks; place 0, which no symbol has,
// spares the subtraction on every look-up.
Symbol* symbol_number(uint32_t number) {
  SymbolRoom& room = sym_state.blocks[number >> SYM_BLOCK_SHIFT][number & (SYM_BLOCK - 1)];
  return std::launder(reinterpret_cast<Symbol*>(room.bytes));
}

// Blocks up to the one that holds number `number` (only the first symbol
// needs two: block 0 is where place 0 lies).
[[gnu::noinline]] void add_symbol_blocks(uint32_t number) {
  while (sym_state.blocks.size() <= number >> SYM_BLOCK_SHIFT)
    sym_state.blocks.emplace_back(new SymbolRoom[SYM_BLOCK]);
}

// The next symbol, number count + 1, in the newest block or a new one.
Symbol* make_symbol() {
  static_assert(std::is_trivially_destructible_v<Symbol>, "the blocks are freed without destructors");
  const uint32_t number = ++sym_state.count;
  if ((number & (SYM_BLOCK - 1)) == 0 || number == 1) add_symbol_blocks(number);
  return new (sym_state.blocks[number >> SYM_BLOCK_SHIFT][number & (SYM_BLOCK - 1)].bytes) Symbol{};
}

// The symbol that the index has just been given as number count + 1: its
// record, its name and its place at the head of its bucket's chain.  Apart
// from sym_lookup, whose other way (the name is known) is as common and
// needs none of this.
[[gnu::noinline]] Symbol* add_symbol(const char* name, size_t length) {
  Symbol* s = make_symbol();
  s->name.assign(name, length);
  const unsigned bucket = sym_hash(name, length);
  s->next = sym_state.buckets[bucket];
  sym_state.buckets[bucket] = s;
  return s;
}

}  // namespace

void sym_reset() { sym_state = SymState{}; }

void sym_reserve(size_t symbols) { nameindex_reserve(&sym_state.index, symbols); }

namespace {

// The symbol of `name` (cut to its significant characters), made when new.
// Inlined into sym_lookup, sym_define and sym_reference: pass 1 enters the
// name of every symbol record, and a call more for each was a tenth of the
// work.
[[gnu::always_inline]] inline Symbol* enter_symbol(std::string_view name) {
  const size_t length = std::min(name.size(), size_t{LEX_NAME_MAX});
  const uint32_t hash = name_hash(name.data(), length);
  const auto name_of = [](uint32_t number) { return symbol_number(number)->name.view(); };
  const uint32_t fresh = sym_state.count + 1;
  const uint32_t found = nameindex_insert(&sym_state.index, name.data(), length, hash, fresh, name_of);
  if (found != fresh) return symbol_number(found);
  return add_symbol(name.data(), length);
}

// "multiple define", with where the first definition came from.
[[gnu::noinline]] void report_multiple_define(const Symbol* s) {
  link_error("multiple define: '%s'", s->name.c_str());
  // Like GNU ld's "first defined here": the module and file of the
  // definition that came first (a -d definition has no module).
  const Header* first = s->segment ? s->segment->header : nullptr;
  if (first && first->file)
    link_error_detail("'%s' first defined in module '%s' of %s", s->name.c_str(), first->module_name.c_str(),
                      first->file->is_extract ? "<library>" : ("'" + first->file->name + "'").c_str());
}

}  // namespace

Symbol* sym_lookup(std::string_view name, bool create) {
  if (create) return enter_symbol(name);
  const size_t length = std::min(name.size(), size_t{LEX_NAME_MAX});
  const auto name_of = [](uint32_t number) { return symbol_number(number)->name.view(); };
  const uint32_t found =
      nameindex_find(&sym_state.index, name.data(), length, name_hash(name.data(), length), name_of);
  return found ? symbol_number(found) : nullptr;
}

uint32_t sym_value_rare(const Symbol* sym) {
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
  Symbol* s = enter_symbol(name);
  if (s->flags & SYM_DEF) report_multiple_define(s);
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
  Symbol* s = enter_symbol(name);
  if (value != 0) link_error("non zero S_REF");
  return s;
}

void sym_set_cmdline_eval(bool on) { sym_state.cmdline_eval = on; }
