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
#include <unordered_map>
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

// Writes "\n", seven blanks, the address as "%04X" prints it (at least four
// upper case digits) and two blanks at p; answers the end.  The digits are
// written from the last one back, their count known first.
char* put_address_line(char* p, uint32_t address) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::memcpy(p, "\n       ", 8);
  p += 8;
  const int digits = address > 0xffff ? (std::bit_width(address) + 3) / 4 : 4;
  if (digits == 4) {  // nearly every address of a 64 KiB target
    p[0] = DIGITS[address >> 12 & 0xf];
    p[1] = DIGITS[address >> 8 & 0xf];
    p[2] = DIGITS[address >> 4 & 0xf];
    p[3] = DIGITS[address & 0xf];
  } else {
    for (char* q = p + digits; q != p; address >>= 4) *--q = DIGITS[address & 0xf];
  }
  p += digits;
  p[0] = ' ';
  p[1] = ' ';
  return p + 2;
}

uint32_t map_key(const Symbol* s) {
  return s->value + (s->segment ? s->segment->address : 0);
}

void write_files_linked(FILE* out) {
  // Formatted into a buffer, like the symbol lines: thousands of files.  A
  // file's line goes in by pointer with no check of its own once the buffer
  // has room for it at its longest; the buffer is written out in pieces of
  // some 64 KiB, since the whole list of a big link would be a buffer the
  // size of the input's file names.  The buffer is not cleared first: only
  // what is written into it goes out, and clearing 64 KiB for the few
  // hundred bytes of a small link's list would cost more than the list.
  constexpr size_t PIECE = 64 * 1024;
  static const char HEAD[] = "\nFiles Linked      [ module(s) ]\n\n";
  size_t capacity = PIECE + sizeof HEAD;
  auto text = std::make_unique_for_overwrite<char[]>(capacity);
  char* p = text.get();
  auto put = [&p](const char* s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  };
  put(HEAD, sizeof HEAD - 1);
  // The header cursor walks the header list once, across all files: each
  // file's modules are the run of headers read from it.
  const Header* h = reader_state.header_list;
  for (const InputFile* f = model_state.files; f; f = f->next) {
    size_t room = f->name.size() + 16;
    for (const Header* m = h; m && m->file == f; m = m->next) room += m->module_name.size() + 8;
    size_t used = static_cast<size_t>(p - text.get());
    if (used + room > capacity) {
      std::fwrite(text.get(), 1, used, out);
      used = 0;
      if (room > capacity) {
        capacity = room;
        text = std::make_unique_for_overwrite<char[]>(capacity);
      }
      p = text.get();
    }
    if (f->is_extract)
      put("<library>", 9);
    else
      put(f->name.c_str(), std::strlen(f->name.c_str()));
    *p++ = '\t';
    size_t count = 0;
    for (; h && h->file == f; h = h->next) {
      put(count == 0 ? "[ " : ", ", 2);
      // A module name is read as a name of its record, so it holds no zero
      // byte: its length is where strlen would stop.
      put(h->module_name.data(), h->module_name.size());
      count += h->module_name.size();
      if (count >= MAP_MODULE_LINE) {
        put(" ]\n", 3);
        count = 0;
      }
    }
    if (count != 0) put(" ]", 2);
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

// The order is compare_symbol_address, then the name.  Each entry carries its
// sort key and the first eight bytes of its name as a number (high byte
// first, zeros past the end), so that most comparisons touch neither the
// symbol nor its name: compilers give thousands of symbols one address (an
// overlay's, or a common prefix), and the names decide among them.  Names
// hold no zero byte and are unique, so the order is the same total order as
// comparing the names themselves.
struct MapEntry {
  uint32_t key;
  uint64_t prefix;
  const Symbol* symbol;
};

MapEntry map_entry(const Symbol* s) {
  // The first eight bytes, zeros past the end, read as a big-endian number.
  unsigned char bytes[8] = {};
  std::memcpy(bytes, s->name.data(), std::min<size_t>(s->name.size(), 8));
  uint64_t prefix;
  std::memcpy(&prefix, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
  return {map_key(s), prefix, s};
}

bool entry_name_less(const MapEntry& a, const MapEntry& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.symbol->name < b.symbol->name;
}

// Below this many entries a comparison sort is cheaper than the counting
// passes.
constexpr size_t MAP_RADIX_MIN = 64;

// The entries in map order.  A large area is ordered by its key with a
// stable counting sort, a byte at a time (a pass whose digit is the
// same for all entries is skipped, so the 16-bit addresses of most links
// take two passes), and only the runs of one key are then sorted by name.  A
// comparison sort of thousands of symbols spent most of the map's time in
// its compares; this way each entry is moved a few times and compared only
// with the entries at its own address.
void sort_entries(std::vector<MapEntry>::iterator begin, std::vector<MapEntry>::iterator end) {
  const size_t n = static_cast<size_t>(end - begin);
  if (n < MAP_RADIX_MIN) {
    std::sort(begin, end, [](const MapEntry& a, const MapEntry& b) {
      return a.key != b.key ? a.key < b.key : entry_name_less(a, b);
    });
    return;
  }
  MapEntry* data = &*begin;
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
    if (j - i > 1) std::sort(data + i, data + j, entry_name_less);
    i = j;
  }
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
  const LinkSettings& settings = model_state.settings;
  bool text_area = area->name == "text";
  for (const MapEntry* e = first; e != last; ++e) {
    const Symbol* s = e->symbol;
    if (settings.diag_level == 0 && (s->flags & (SYM_CB | SYM_CE))) continue;
    if (static_cast<size_t>(buffer + MAP_BUFFER - p) < 2 * MAP_LINE_MAX + 1) {
      std::fwrite(buffer, 1, static_cast<size_t>(p - buffer), out);
      p = buffer;
    }
    if (text_area && settings.compressed && s->name == "__text_end") {
      p = put_address_line(p, created_procs_address());
      std::memcpy(p, CREATED, sizeof CREATED - 1);
      p += sizeof CREATED - 1;
    }
    p = put_address_line(p, sym_value(s));
    // A symbol's name holds no zero byte (every name comes from a scanned
    // name or a C string), so its length is where strnlen would stop.
    const size_t n = std::min<size_t>(s->name.size(), LEX_NAME_MAX);
    std::memcpy(p, s->name.c_str(), n);
    p += n;
  }
  *p++ = '\n';
  std::fwrite(buffer, 1, static_cast<size_t>(p - buffer), out);
}

}  // namespace

void write_area_map(FILE* out, const Area* area) {
  std::vector<MapEntry> entries;
  sym_for_each([&](const Symbol* s) {
    if (s->segment && s->segment->area == area) entries.push_back(map_entry(s));
  });
  sort_entries(entries.begin(), entries.end());
  auto buffer = std::make_unique_for_overwrite<char[]>(MAP_BUFFER);
  write_area_block(out, area, entries.data(), entries.data() + entries.size(), buffer.get());
}

void map_write_to(FILE* out) {
  // Two walks of the symbol table for all the areas (not one each): the
  // first finds each symbol's area by its place in the list and counts the
  // areas' symbols, the second puts every entry straight into its area's
  // run, which is then sorted.  Symbols follow each other by area more
  // often than not, so the last area found is tried before the index.
  std::unordered_map<const Area*, uint32_t> rank;
  uint32_t areas = 0;
  for (const Area* a = reader_state.area_list; a; a = a->next) rank.emplace(a, areas++);
  constexpr uint32_t NO_AREA = ~0u;
  std::vector<uint32_t> ranks;  // of the symbols in walk order
  ranks.reserve(sym_state.index.count);
  std::vector<size_t> start(areas + 1, 0);
  {
    const Area* last_area = nullptr;
    uint32_t last_rank = NO_AREA;
    sym_for_each([&](const Symbol* s) {
      const Area* area = s->segment ? s->segment->area : nullptr;
      if (area && area != last_area) {
        auto it = rank.find(area);
        last_area = area;
        last_rank = it != rank.end() ? it->second : NO_AREA;
      }
      const uint32_t k = area ? last_rank : NO_AREA;
      ranks.push_back(k);
      if (k != NO_AREA) start[k + 1]++;
    });
  }
  for (uint32_t k = 0; k < areas; ++k) start[k + 1] += start[k];
  std::vector<MapEntry> entries(start[areas]);
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    size_t i = 0;
    sym_for_each([&](const Symbol* s) {
      const uint32_t k = ranks[i++];
      if (k != NO_AREA) entries[next[k]++] = map_entry(s);
    });
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(MAP_BUFFER);
  uint32_t k = 0;
  for (const Area* a = reader_state.area_list; a; a = a->next, ++k) {
    sort_entries(entries.begin() + static_cast<std::ptrdiff_t>(start[k]),
                 entries.begin() + static_cast<std::ptrdiff_t>(start[k + 1]));
    write_area_block(out, a, entries.data() + start[k], entries.data() + start[k + 1], buffer.get());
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
