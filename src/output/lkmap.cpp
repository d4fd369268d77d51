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

// "\n", seven blanks, the address as "%04X" prints it (at least four upper
// case digits) and two blanks, put together in a local buffer and appended
// at once: one string append per symbol instead of one per character.
void append_address_line(std::string& out, uint32_t address) {
  static const char DIGITS[] = "0123456789ABCDEF";
  char hex[8];
  int n = 0;
  do {
    hex[n++] = DIGITS[address & 0xf];
    address >>= 4;
  } while (address != 0);
  while (n < 4) hex[n++] = '0';
  char line[8 + sizeof hex + 2] = {'\n', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  size_t length = 8;
  while (n > 0) line[length++] = hex[--n];
  line[length++] = ' ';
  line[length++] = ' ';
  out.append(line, length);
}

uint32_t map_key(const Symbol* s) {
  return s->value + (s->segment ? s->segment->address : 0);
}

void write_files_linked(FILE* out) {
  // Formatted into one buffer, like the symbol lines: thousands of files.
  std::string text = "\nFiles Linked      [ module(s) ]\n\n";
  // The header cursor walks the header list once, across all files: each
  // file's modules are the run of headers read from it.
  const Header* h = reader_state.header_list;
  for (const InputFile* f = model_state.files; f; f = f->next) {
    text += f->is_extract ? "<library>" : f->name.c_str();
    text += '\t';
    size_t count = 0;
    for (; h && h->file == f; h = h->next) {
      text += count == 0 ? "[ " : ", ";
      text += h->module_name.c_str();
      count += h->module_name.size();
      if (count >= MAP_MODULE_LINE) {
        text += " ]\n";
        count = 0;
      }
    }
    if (count != 0) text += " ]";
    text += '\n';
    // Written in pieces of some 64 KiB: the whole list of a big link would
    // be a buffer the size of the input's file names.
    if (text.size() >= 64 * 1024) {
      std::fwrite(text.data(), 1, text.size(), out);
      text.clear();
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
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
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i)
    prefix = prefix << 8 | (i < s->name.size() ? static_cast<unsigned char>(s->name[i]) : 0u);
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
  // The counts of all four byte digits come from one walk.
  std::vector<size_t> count(4 * 256);
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < 4; ++d) ++count[d * 256 + ((data[i].key >> (8 * d)) & 0xff)];
  for (int d = 0; d < 4; ++d) {
    size_t* digit = count.data() + d * 256;
    const int shift = 8 * d;
    if (digit[(data[0].key >> shift) & 0xff] == n) continue;  // one digit for all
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

// One area's block, its symbols given in their order.
void write_area_block(FILE* out, const Area* area, const MapEntry* first, const MapEntry* last) {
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

  // The symbol lines are formatted into one buffer and written at once: a
  // map of 100,000 symbols would otherwise spend most of its time in three
  // stream calls per symbol.  Each line is "\n", seven blanks, the address
  // as %04X would print it, two blanks and the name.
  std::string lines =
      "\n\n"
      "       Addr  Global Symbol\n"
      "      -----  --------------------------------";
  lines.reserve(lines.size() + static_cast<size_t>(last - first) * 24);
  const LinkSettings& settings = model_state.settings;
  bool text_area = area->name == "text";
  for (const MapEntry* e = first; e != last; ++e) {
    const Symbol* s = e->symbol;
    if (settings.diag_level == 0 && (s->flags & (SYM_CB | SYM_CE))) continue;
    if (text_area && settings.compressed && s->name == "__text_end") {
      append_address_line(lines, created_procs_address());
      lines += "<created procedures>";
    }
    append_address_line(lines, sym_value(s));
    lines.append(s->name.c_str(), strnlen(s->name.c_str(), LEX_NAME_MAX));
  }
  lines += '\n';
  std::fwrite(lines.data(), 1, lines.size(), out);
}

}  // namespace

void write_area_map(FILE* out, const Area* area) {
  std::vector<MapEntry> entries;
  sym_for_each([&](const Symbol* s) {
    if (s->segment && s->segment->area == area) entries.push_back(map_entry(s));
  });
  sort_entries(entries.begin(), entries.end());
  write_area_block(out, area, entries.data(), entries.data() + entries.size());
}

void map_write_to(FILE* out) {
  // One walk of the symbol table for all the areas (not one each): the
  // entries are grouped by the area's place in the list, then sorted.
  std::unordered_map<const Area*, uint32_t> rank;
  uint32_t areas = 0;
  for (const Area* a = reader_state.area_list; a; a = a->next) rank.emplace(a, areas++);
  // The first walk counts each area's symbols and notes the rank of each
  // one's area (NO_AREA for none), the second puts the entries in place:
  // a list of (rank, entry) pairs for the whole table, then copied, was
  // the largest memory of a many-module link's map.
  constexpr uint32_t NO_AREA = UINT32_MAX;
  std::vector<uint32_t> ranks;
  ranks.reserve(sym_state.index.count);
  std::vector<size_t> start(areas + 1, 0);
  sym_for_each([&](const Symbol* s) {
    uint32_t r = NO_AREA;
    if (s->segment && s->segment->area) {
      auto it = rank.find(s->segment->area);
      if (it != rank.end()) r = it->second;
    }
    ranks.push_back(r);
    if (r != NO_AREA) start[r + 1]++;
  });
  for (uint32_t k = 0; k < areas; ++k) start[k + 1] += start[k];
  std::vector<MapEntry> entries(start[areas]);
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    size_t i = 0;
    sym_for_each([&](const Symbol* s) {
      const uint32_t r = ranks[i++];
      if (r != NO_AREA) entries[next[r]++] = map_entry(s);
    });
  }
  uint32_t k = 0;
  for (const Area* a = reader_state.area_list; a; a = a->next, ++k) {
    sort_entries(entries.begin() + static_cast<std::ptrdiff_t>(start[k]),
                 entries.begin() + static_cast<std::ptrdiff_t>(start[k + 1]));
    write_area_block(out, a, entries.data() + start[k], entries.data() + start[k + 1]);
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
