// The map file: where everything went.
//
// One block per area that holds anything, with its address, size and
// attributes and the global symbols it holds sorted by address; then the
// files and the modules read from each; then the definitions given on the
// command line.  A sample:
//
//   (empty line)
//   Area                               Addr   Size   Decimal Bytes (Attributes)
//   --------------------------------   ----   ----   ------- ----- ------------
//                               text   1100   0020 =     32. bytes (rel,con,rom)
//
//          Addr  Global Symbol
//         -----  --------------------------------
//          1100  _main
//          1120  __text_end
//
//   Files Linked      [ module(s) ]
//
//   crt430.o	[ crt0 ]
//   main.o	[ main, util ]
//
//   User Base Address Definitions
//
//   text = 0x1100
//
// Symbols are sorted by their address before any compression (value plus
// segment address); symbols at the same address are ordered by name so that
// the map does not depend on the hash table's layout.  The address shown is
// the one after compression, so after -O the text symbols appear at their
// moved places in the order of the original code.
//
// The writer is used twice in a compressing run with -D: as "mp2" before the
// compressor (which may end with the undefined-symbol lines), and as the
// final "mp".
#include "link/lkexpr.h"
#include "output/lkmap.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/optimize.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"

namespace {

// A module list line is closed once its names add up to this many characters.
constexpr size_t MAP_MODULE_LINE = 80;

// The longest symbol line: "\n", seven blanks, eight digits, two blanks and
// a name of LEX_NAME_MAX characters.
constexpr size_t MAP_LINE_MAX = 8 + 8 + 2 + LEX_NAME_MAX;

// The n bytes of a name at p; answers the end.  Nearly all names are 4 to 32
// bytes: they go as two loads and two stores that overlap in the middle and
// stay inside the name, where a call of memcpy for each line cost more than
// the rest of the line.
char* put_name(char* p, const char* name, size_t n) {
  auto halves = [&]<size_t W>() {
    char head[W], tail[W];
    std::memcpy(head, name, W);
    std::memcpy(tail, name + n - W, W);
    std::memcpy(p, head, W);
    std::memcpy(p + n - W, tail, W);
  };
  if (n >= 8 && n <= 16)
    halves.operator()<8>();
  else if (n >= 4 && n < 8)
    halves.operator()<4>();
  else if (n > 16 && n <= 32)
    halves.operator()<16>();
  else
    std::memcpy(p, name, n);
  return p + n;
}

uint32_t map_key(const Symbol* s) {
  return s->value + (s->segment ? s->segment->address : 0);
}

void write_files_linked(FILE* out) {
  // Formatted into a buffer, like the symbol lines: thousands of files.  The
  // buffer is written out whenever the next name might not fit, in pieces
  // of some 64 KiB, since the whole list of a big link would be a buffer the
  // size of the input's file names.  The buffer is not cleared first: only
  // what is written into it goes out, and clearing 64 KiB for the few
  // hundred bytes of a small link's list would cost more than the list.
  constexpr size_t PIECE = 64 * 1024;
  // Beside a name, a line takes at most this much: ", " or "[ " before it,
  // " ]\n" or "\t" after it.
  constexpr size_t DECOR = 8;
  static const char HEAD[] = "\nFiles Linked      [ module(s) ]\n\n";
  size_t capacity = PIECE + sizeof HEAD;
  auto text = std::make_unique_for_overwrite<char[]>(capacity);
  char* p = text.get();
  char* limit = p + capacity;
  // Room for n more bytes.
  auto room = [&](size_t n) {
    if (static_cast<size_t>(limit - p) >= n) return;
    std::fwrite(text.get(), 1, static_cast<size_t>(p - text.get()), out);
    if (n > capacity) {
      capacity = n;
      text = std::make_unique_for_overwrite<char[]>(capacity);
    }
    p = text.get();
    limit = p + capacity;
  };
  auto put = [&p](const char* s, size_t n) { p = put_name(p, s, n); };
  // The pieces of the lines themselves, their lengths known here.
  auto put_piece = [&p]<size_t N>(const char (&piece)[N]) {
    std::memcpy(p, piece, N - 1);
    p += N - 1;
  };
  put_piece(HEAD);
  // The header cursor walks the header list once, across all files: each
  // file's modules are the run of headers read from it.
  const Header* h = reader_state.header_list;
  for (const InputFile* f = model_state.files; f; f = f->next) {
    if (f->is_extract) {
      room(9 + DECOR);
      put_piece("<library>");
    } else {
      const size_t n = std::strlen(f->name.c_str());
      room(n + DECOR);
      put(f->name.c_str(), n);
    }
    *p++ = '\t';
    size_t count = 0;
    for (; h && h->file == f; h = h->next) {
      // A module name is read as a name of its record, so it holds no zero
      // byte: its length is where strlen would stop.
      const size_t n = h->module_name.size();
      room(n + DECOR);
      if (count == 0)
        put_piece("[ ");
      else
        put_piece(", ");
      put(h->module_name.data(), n);
      count += n;
      if (count >= MAP_MODULE_LINE) {
        put_piece(" ]\n");
        count = 0;
      }
    }
    if (count != 0) put_piece(" ]");
    *p++ = '\n';
  }
  std::fwrite(text.get(), 1, static_cast<size_t>(p - text.get()), out);
}

void write_global_definitions(FILE* out) {
  if (expr_state.global_defs.empty()) return;
  std::fputs("\nUser Global Definitions\n\n", out);
  for (const std::string& text : expr_state.global_defs) {
    LexName name;
    lex_set_text(text.c_str());
    lex_name(name);
    const Symbol* s = sym_lookup(name, true);
    std::fprintf(out, "%s = 0x%x\n", name, s ? s->value : 0u);
  }
}

void write_base_definitions(FILE* out) {
  if (!area_state.base_defs) return;
  std::fputs("\nUser Base Address Definitions\n\n", out);
  for (const BaseDefinition* d = area_state.base_defs; d; d = d->next) {
    LexName name;
    lex_set_text(d->text.c_str());
    lex_name(name);
    if (const Area* a = find_area(name))
      std::fprintf(out, "%s = 0x%x\n", name, a->address);
    else
      std::fprintf(out, "%s\n", d->text.c_str());
  }
}

}  // namespace

int compare_symbol_address(const Symbol* a, const Symbol* b) {
  uint32_t ka = map_key(a), kb = map_key(b);
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}

namespace {

// The order is compare_symbol_address, then the name.  Names are unique, so
// the order is total: every way of sorting gives the same map.
struct MapEntry {
  uint32_t key;
  const Symbol* symbol;
};

bool entry_less(const MapEntry& a, const MapEntry& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.symbol->name < b.symbol->name;
}

// Below this many entries a comparison sort is cheaper than the counting
// passes.
constexpr size_t MAP_RADIX_MIN = 64;

// Entries of one address in name order.  Each carries the first eight bytes
// of its name as a number (high byte first, zeros past the end), so that
// most comparisons touch neither the symbol nor its name: compilers give
// thousands of symbols one address (an overlay's, or a common prefix).
// Names hold no zero byte, so this is the order of the names themselves.
void sort_by_name(MapEntry* first, MapEntry* last) {
  struct Named {
    uint64_t prefix;
    const Symbol* symbol;
  };
  std::vector<Named> named;
  named.reserve(static_cast<size_t>(last - first));
  for (const MapEntry* e = first; e != last; ++e) {
    const RecordName& name = e->symbol->name;
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 8));
    uint64_t prefix;
    std::memcpy(&prefix, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    named.push_back({prefix, e->symbol});
  }
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.symbol->name < b.symbol->name;
  });
  for (size_t i = 0; i < named.size(); ++i) first[i].symbol = named[i].symbol;
}

// Any entries in map order.  Many are ordered by their key with a stable
// counting sort, a byte at a time (a pass whose digit is the same for all
// entries is skipped, so the 16-bit addresses of most links take two
// passes), and only the runs of one key are then sorted by name.  A
// comparison sort of thousands of symbols spent most of the map's time in
// its compares; this way each entry is moved a few times and compared only
// with the entries at its own address.
void sort_any(MapEntry* data, size_t n) {
  if (n < MAP_RADIX_MIN) {
    std::sort(data, data + n, entry_less);
    return;
  }
  std::vector<MapEntry> scratch(n);
  MapEntry* from = data;
  MapEntry* to = scratch.data();
  // A digit that is the same in every key needs no pass (the bits where
  // some keys differ are those set in some and clear in others), and the
  // counts of all the others come from one walk.
  uint32_t some = 0, all = ~0u;
  for (size_t i = 0; i < n; ++i) {
    some |= data[i].key;
    all &= data[i].key;
  }
  const uint32_t differ = some ^ all;
  std::vector<size_t> count(4 * 256);
  for (int d = 0; d < 4; ++d) {
    if (((differ >> (8 * d)) & 0xff) == 0) continue;
    size_t* digit = count.data() + d * 256;
    for (size_t i = 0; i < n; ++i) ++digit[(data[i].key >> (8 * d)) & 0xff];
  }
  for (int d = 0; d < 4; ++d) {
    size_t* digit = count.data() + d * 256;
    const int shift = 8 * d;
    if (((differ >> shift) & 0xff) == 0) continue;  // one digit for all
    size_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      const size_t here = digit[v];
      digit[v] = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) to[digit[(from[i].key >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != data) std::copy(from, from + n, data);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && data[j].key == data[i].key) ++j;
    if (j - i > 1) sort_by_name(data + i, data + j);
    i = j;
  }
}

// The entries of an area come in the order their symbols were made, which
// is nearly the map order: a module's symbols are made as it is read, and
// its segments follow the previous module's.  The exceptions are symbols
// made by a reference before the module that defines them (the start-up
// code's reference to main, a library function called early), and they are
// few.  So one walk keeps the run that is in order and sets the others
// aside; those are sorted alone and merged in from the back.  When a walk
// finds the entries far from order, the counting sort takes them all.
//
// An entry below the last one kept is out of order with it.  When it is not
// below the one before that (or there is none), the last kept one is the
// stray (main, made by the start-up code's reference) and makes room for
// it; otherwise both go aside, of which one at least had to.
void sort_entries(MapEntry* data, size_t n, std::vector<MapEntry>& aside) {
  aside.clear();
  const size_t limit = n / 8;  // strays beyond which the counting sort is cheaper
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const MapEntry e = data[i];
    if (kept == 0 || entry_less(data[kept - 1], e)) {
      data[kept++] = e;
      continue;
    }
    if (kept == 1 || entry_less(data[kept - 2], e)) {
      aside.push_back(data[kept - 1]);
      data[kept - 1] = e;
    } else {
      aside.push_back(data[--kept]);
      aside.push_back(e);
    }
    if (aside.size() > limit) {
      // Every entry is in the kept run, aside or not yet walked: the
      // strays fill the room between the first and the last.
      std::copy(aside.begin(), aside.end(), data + kept);
      sort_any(data, n);
      return;
    }
  }
  if (aside.empty()) return;
  sort_any(aside.data(), aside.size());
  // The kept run fills data[0, kept) and the strays go in from the back:
  // each, the largest first, behind the kept entries above it, which move
  // up in one block.
  size_t unmoved = kept;
  for (size_t j = aside.size(); j > 0; --j) {
    const MapEntry& e = aside[j - 1];
    const MapEntry* above = std::upper_bound(data, data + unmoved, e, entry_less);
    const size_t at = static_cast<size_t>(above - data);
    std::move_backward(data + at, data + unmoved, data + unmoved + j);
    data[at + j - 1] = e;
    unmoved = at;
  }
}

// The two digits of every byte value, high digit first, for the addresses.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = DIGITS[b >> 4];
      pair[b][1] = DIGITS[b & 0xf];
    }
  }
};
constexpr HexPairs HEX_PAIRS;

// Writes "\n", seven blanks, the address as "%04X" prints it (at least four
// upper case digits) and two blanks at p; answers the end.  The four digits
// of nearly every address (a 64 KiB target) are two pairs from the table.
char* put_address_line(char* p, uint32_t address) {
  std::memcpy(p, "\n       ", 8);
  p += 8;
  if (address <= 0xffff) {
    std::memcpy(p, HEX_PAIRS.pair[address >> 8], 2);
    std::memcpy(p + 2, HEX_PAIRS.pair[address & 0xff], 2);
    p += 4;
  } else {
    const int digits = (std::bit_width(address) + 3) / 4;
    for (char* q = p + digits; q != p; address >>= 4) *--q = "0123456789ABCDEF"[address & 0xf];
    p += digits;
  }
  std::memcpy(p, "  ", 2);
  return p + 2;
}

// The symbol lines' buffer of write_area_block.  It comes from the heap
// rather than the stack: the file texts freed after pass 2 leave touched
// pages there, where 16 KiB of stack below the deepest frame so far would
// be fresh pages, a fault each.
constexpr size_t MAP_BUFFER = 16384;

// One area's block, its symbols given in their order, formatted in buffer.

void write_area_block(FILE* out, const Area* area, const MapEntry* first, const MapEntry* last,
                      char* buffer) {
  bool absolute = (area->flags & AREA_ABS) != 0;
  if (area->size == 0 && !(absolute && area->segments)) return;

  std::fputs("\nArea                               ", out);
  std::fputs(absolute ? "Start  End    Decimal Bytes (Attributes)\n"
                      : "Addr   Size   Decimal Bytes (Attributes)\n",
             out);
  std::fputs("--------------------------------   ----   ----   ------- ----- ------------\n", out);
  std::fprintf(out, "%*s   %04X   %04X = %6u. bytes ", 32, area->name.c_str(), area->address,
               area->size, area->size);
  std::fputs(absolute ? "(abs" : "(rel", out);
  std::fputs(area->flags & AREA_OVR ? ",ovr" : ",con", out);
  if (area->flags & AREA_PAG) std::fputs(",pag", out);
  std::fputs(area->flags & AREA_RAM ? ",ram" : ",rom", out);
  std::fputs(")", out);

  if (area->flags & AREA_PAG) {
    // The layout's paging errors, repeated where the user looks.
    bool boundary = (area->address & 0xff) != 0;
    bool length = area->size > 256;
    if (boundary || length) {
      std::fputs("  ", out);
      if (boundary) std::fputs(" Boundary", out);
      if (boundary && length) std::fputs(" /", out);
      if (length) std::fputs(" Length", out);
      std::fputs(" Error", out);
    }
  }

  if (first == last) {
    std::fputs("\n", out);
    return;
  }

  // The symbol lines are formatted into a buffer and written a buffer full
  // at a time: a map of 100,000 symbols would otherwise spend most of its
  // time in three stream calls per symbol.  Each line is "\n", seven
  // blanks, the address as %04X would print it, two blanks and the name.
  // The buffer is flushed while it has room for two more of the longest
  // lines, so that a line is written with no check or append of its own.
  static const char HEAD[] =
      "\n\n"
      "       Addr  Global Symbol\n"
      "      -----  --------------------------------";
  static const char CREATED[] = "<created procedures>";
  static_assert(MAP_BUFFER >= sizeof HEAD + 2 * MAP_LINE_MAX + 1);
  char* p = buffer;
  std::memcpy(p, HEAD, sizeof HEAD - 1);
  p += sizeof HEAD - 1;
  // The settings are read once: a store into the buffer might, for all
  // the compiler knows, change them.
  const LinkSettings& settings = model_state.settings;
  const bool hide_markers = settings.diag_level == 0;
  const bool created_line = settings.compressed && area->name == "text";
  // An entry's key is the symbol's address unless the compressor moved it,
  // it is absolute, or -d expressions are being evaluated: sym_value says.
  const bool keys_are_addresses = !sym_state.cmdline_eval;
  for (const MapEntry* e = first; e != last; ++e) {
    const Symbol* s = e->symbol;
    const unsigned flags = s->flags;
    if ((flags & (SYM_CB | SYM_CE)) && hide_markers) continue;
    if (static_cast<size_t>(buffer + MAP_BUFFER - p) < 2 * MAP_LINE_MAX + 1) {
      std::fwrite(buffer, 1, static_cast<size_t>(p - buffer), out);
      p = buffer;
    }
    if (created_line && s->name == "__text_end") {
      p = put_address_line(p, created_procs_address());
      std::memcpy(p, CREATED, sizeof CREATED - 1);
      p += sizeof CREATED - 1;
    }
    const bool plain = !(flags & (SYM_MOVED | SYM_ABS)) && keys_are_addresses;
    p = put_address_line(p, plain ? e->key : sym_value(s));
    // A symbol's name holds no zero byte (every name comes from a scanned
    // name or a C string), so its length is where strnlen would stop.
    p = put_name(p, s->name.c_str(), std::min<size_t>(s->name.size(), LEX_NAME_MAX));
  }
  *p++ = '\n';
  std::fwrite(buffer, 1, static_cast<size_t>(p - buffer), out);
}

}  // namespace

void write_area_map(FILE* out, const Area* area) {
  std::vector<MapEntry> entries;
  sym_for_each_made([&](const Symbol* s) {
    if (s->segment && s->segment->area == area) entries.push_back({map_key(s), s});
  });
  std::vector<MapEntry> aside;
  sort_entries(entries.data(), entries.size(), aside);
  auto buffer = std::make_unique_for_overwrite<char[]>(MAP_BUFFER);
  write_area_block(out, area, entries.data(), entries.data() + entries.size(), buffer.get());
}

void map_write_to(FILE* out) {
  // One walk of the symbol table for all the areas (not one each) puts each
  // symbol in the run of its area, found by its place in the list; each
  // run is then sorted.  The walk is in the order the symbols were made,
  // so each run comes nearly sorted (see sort_entries).  A module's symbols
  // mostly lie in two or three areas: the last two areas found are tried
  // before the index of all.
  std::vector<std::pair<const Area*, uint32_t>> rank;  // by address of the area
  for (const Area* a = reader_state.area_list; a; a = a->next)
    rank.emplace_back(a, static_cast<uint32_t>(rank.size()));
  std::vector<std::vector<MapEntry>> runs(rank.size());
  std::sort(rank.begin(), rank.end());
  auto run_of = [&](const Area* area) -> std::vector<MapEntry>* {
    auto it = std::lower_bound(rank.begin(), rank.end(), area,
                               [](const auto& r, const Area* a) { return r.first < a; });
    return it != rank.end() && it->first == area ? &runs[it->second] : nullptr;
  };
  {
    // The last two areas found, the older one replaced by the next.
    const Area* recent[2] = {nullptr, nullptr};
    std::vector<MapEntry>* recent_run[2] = {nullptr, nullptr};
    int older = 0;
    sym_for_each_made([&](const Symbol* s) {
      if (!s->segment || !s->segment->area) return;
      const Area* area = s->segment->area;
      std::vector<MapEntry>* run;
      if (area == recent[0]) {
        run = recent_run[0];
      } else if (area == recent[1]) {
        run = recent_run[1];
      } else {
        run = run_of(area);
        recent[older] = area;
        recent_run[older] = run;
        older ^= 1;
      }
      if (run) run->push_back({map_key(s), s});
    });
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(MAP_BUFFER);
  std::vector<MapEntry> aside;
  size_t k = 0;
  for (const Area* a = reader_state.area_list; a; a = a->next, ++k) {
    std::vector<MapEntry>& run = runs[k];
    sort_entries(run.data(), run.size(), aside);
    write_area_block(out, a, run.data(), run.data() + run.size(), buffer.get());
  }
  write_files_linked(out);
  write_global_definitions(out);
  write_base_definitions(out);
  std::fputs("\n", out);
  // Only the map before compression can have these: the final map is written
  // only after a link without errors.
  sym_report_undefined(out);
}

void map_write(const char* ext) {
  // The map before compression explains a failed link as well, so it is
  // shown whatever the outcome; the final map only with the other outputs.
  OutputKind kind = std::strcmp(ext, "mp2") == 0 ? OUTPUT_DIAGNOSTIC : OUTPUT_PRODUCT;
  FILE* out = outfile_create_with_ext(model_state.settings.base_name, ext, kind);
  // An exit on the way (a failed address lookup) drops the file.
  std::unique_ptr<FILE, void (*)(FILE*)> drop_on_exit(out, outfile_drop);
  map_write_to(out);
  outfile_close(drop_on_exit.release());
}
