// The debug view and the DWARF 4 sections of the ELF output.
//
// A sample of what llvm-dwarfdump shows for one source file:
//
//   0x0000000b: DW_TAG_compile_unit
//                 DW_AT_producer  ("norvel")
//                 DW_AT_name      ("/src/blink/main.c")
//                 DW_AT_language  (DW_LANG_C99)
//                 DW_AT_stmt_list (0x00000000)
//                 DW_AT_low_pc    (0x0000)
//                 DW_AT_ranges    (0x00000000 [0x1122, 0x1140) [0x1152, 0x1160))
//   0x00000032:   DW_TAG_subprogram
//                   DW_AT_name    ("main")
//                   DW_AT_low_pc  (0x1122)
//                   DW_AT_high_pc (0x1140)
//
// Line tables use the plain opcodes only (set_file, advance_line,
// advance_pc, copy): the tables of a 64 KiB program are small, and the plain
// form is easy to check against the records.  One sequence covers one named
// function; rows of other functions' records that lie inside it (the "?"
// pieces of inlined header code) join it, and pieces outside every named
// function get sequences of their own.  Created procedures of the compressor
// belong to no compile unit: a debugger finds their names in the symbol
// table and steps over them as code without lines.
#include "output/elfdwarf.h"

#include <algorithm>
#include <map>

#include "base/lkdiag.h"
#include "compress/decode430.h"
#include "compress/optimize.h"
#include "input/lkread.h"
#include "model/lkdebug.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "output/debug.h"
#include "output/lebytes.h"

namespace {

// ---- The view ------------------------------------------------------------

// The address of a symbol as the layout gave it, before any compression.
bool unmoved_address(const char* name, uint32_t* out) {
  const Symbol* s = sym_lookup(name, false);
  if (!s) return false;
  *out = s->value + (s->segment && !(s->flags & SYM_ABS) ? s->segment->address : 0);
  return true;
}

// Like the .dbg writer: only the code between __text_start and __text_end
// moved; asking the compressor about any other address would end the run.
// One refinement: map_text_address sends the first byte of an occurrence
// that a call replaced to the code after the call, so a line starting there
// would leave the call itself with the line before.  The call stands for
// the occurrence, so here it keeps the occurrence's line.
struct Translator {
  bool active = false;
  uint32_t lo = 0, hi = 0;
  uint32_t operator()(uint32_t address) const {
    if (!active || address < lo || address > hi) return address;
    const CompressorRegions* rg = compressor_state.regions;
    if (rg && rg->text && rg->compressed) {
      const CodeRegion* text = rg->text;
      uint32_t o = address - text->start_pc;
      if (address >= text->start_pc && o < text->size && o < text->infos.size() && o < text->newoff.size() &&
          (text->infos[o].flags & BI_CALL_SITE))
        return text->start_pc + text->newoff[o];
    }
    return map_text_address(address);
  }
};

std::string source_name(const std::string& recorded) {
  std::string name = recorded;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

ElfDebugView elf_debug_view() {
  LK_CHECK(!debug_state.written, "elfdwarf");
  ElfDebugView view;
  std::map<std::string, uint32_t> file_index;
  Translator text_map;
  text_map.active = model_state.settings.compressed && unmoved_address("__text_start", &text_map.lo) &&
                    unmoved_address("__text_end", &text_map.hi);
  const Translator identity;

  for (const Area* area = reader_state.area_list; area; area = area->next) {
    bool in_text = area->name == "text";
    const Translator& move = in_text ? text_map : identity;
    for (const AreaSegment* seg = area->segments; seg; seg = seg->next) {
      for (const DebugFile* f = segment_debug_files(seg); f; f = f->next) {
        std::string name = source_name(f->name);
        auto [it, fresh] = file_index.emplace(name, static_cast<uint32_t>(view.files.size()));
        if (fresh) view.files.push_back(name);
        for (const DebugFunction* fn = f->functions; fn; fn = fn->next) {
          ElfFunction out;
          out.name = fn->name;
          out.file = it->second;
          out.in_text = in_text;
          uint32_t old_low = fn->address + seg->address;
          out.low = move(old_low);
          bool ended = false;
          uint32_t old_high = old_low;
          for (const DebugLine* l = fn->dbline_head; l; l = l->next) {
            uint32_t old = l->address + seg->address;
            if (l->line > 0) {
              out.rows.push_back({move(old), old, it->second, l->line});
            } else if (l->line == DEBUG_LINE_FUNC_END) {
              old_high = old;
              ended = true;
            }
          }
          if (ended && old_high >= old_low) {
            out.high = move(old_high);
          } else {
            // No end record: the function reaches to its last line's code.
            out.high = out.low;
            for (const ElfLineRow& r : out.rows) out.high = std::max(out.high, r.address);
          }
          if (out.high < out.low) out.high = out.low;
          if (out.high > 0x10000) continue;  // beyond the 16-bit address space: no table can say it
          view.functions.push_back(std::move(out));
        }
      }
    }
  }
  return view;
}

namespace {

// ---- Encoding --------------------------------------------------------------

enum : uint8_t {
  DW_TAG_compile_unit = 0x11,
  DW_TAG_subprogram = 0x2e,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_producer = 0x25,
  DW_AT_ranges = 0x55,
  DW_FORM_addr = 0x01,
  DW_FORM_data2 = 0x05,
  DW_FORM_string = 0x08,
  DW_FORM_sec_offset = 0x17,
  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
};
constexpr uint16_t DW_LANG_C99 = 0x000c;
constexpr uint16_t DW_LANG_Mips_Assembler = 0x8001;
constexpr uint8_t ABBREV_CU = 1, ABBREV_SUBPROGRAM = 2;
constexpr uint8_t ADDRESS_SIZE = 2;

struct Bytes : LeBytes<Bytes> {
  explicit Bytes(std::vector<uint8_t>& v) : b(v) {}
  std::vector<uint8_t>& b;
  void uleb(uint64_t v) {
    do {
      uint8_t byte = v & 0x7f;
      v >>= 7;
      if (v) byte |= 0x80;
      u8(byte);
    } while (v);
  }
  void sleb(int64_t v) {
    for (;;) {
      uint8_t byte = v & 0x7f;
      v >>= 7;  // arithmetic shift
      bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
      if (!done) byte |= 0x80;
      u8(byte);
      if (done) return;
    }
  }
  void str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    u8(0);
  }
  void patch32(size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  }
};

// One contiguous range of code with its rows, in one compile unit.
struct Sequence {
  uint32_t low = 0, high = 0;
  std::vector<ElfLineRow> rows;
};

struct Unit {
  uint32_t file = 0;
  std::vector<Sequence> sequences;
  std::vector<const ElfFunction*> subprograms;
};

// Rows in the order a line table lists them: by final address and, at one
// address, by the address before compression.
void sort_rows(std::vector<ElfLineRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ElfLineRow& a, const ElfLineRow& b) {
    return a.address != b.address ? a.address < b.address : a.order < b.order;
  });
}

// The sorted rows of [low, high), one per address: of several rows at one
// address the one that came last before compression wins, as a line table
// reader would take the last of them anyway.
std::vector<ElfLineRow> rows_in(const std::vector<ElfLineRow>& sorted, uint32_t low, uint32_t high) {
  auto first = std::lower_bound(sorted.begin(), sorted.end(), low,
                                [](const ElfLineRow& r, uint32_t a) { return r.address < a; });
  std::vector<ElfLineRow> out;
  for (auto it = first; it != sorted.end() && it->address < high; ++it) {
    if (!out.empty() && out.back().address == it->address)
      out.back() = *it;
    else
      out.push_back(*it);
  }
  // Code before the first row still belongs to that row's line.
  if (!out.empty() && out.front().address > low) out.front().address = low;
  return out;
}

uint16_t language_of(const std::string& file) {
  size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  return ext == "s" || ext == "S" || ext == "asm" ? DW_LANG_Mips_Assembler : DW_LANG_C99;
}

std::vector<Unit> build_units(const ElfDebugView& view) {
  std::vector<const ElfFunction*> named;
  for (const ElfFunction& f : view.functions)
    if (f.name != "?" && f.high > f.low) named.push_back(&f);
  std::sort(named.begin(), named.end(), [](const ElfFunction* a, const ElfFunction* b) { return a->low < b->low; });
  // Two named functions that claim the same code: the first keeps it.
  std::vector<const ElfFunction*> kept;
  for (const ElfFunction* f : named)
    if (kept.empty() || f->low >= kept.back()->high) kept.push_back(f);

  std::vector<ElfLineRow> all;
  for (const ElfFunction& f : view.functions) all.insert(all.end(), f.rows.begin(), f.rows.end());
  sort_rows(all);
  auto inside_named = [&](uint32_t a) {
    auto it = std::upper_bound(kept.begin(), kept.end(), a, [](uint32_t x, const ElfFunction* f) { return x < f->low; });
    return it != kept.begin() && a < (*(it - 1))->high;
  };

  std::map<uint32_t, Unit> units;
  for (const ElfFunction* f : kept) {
    Sequence s;
    s.low = f->low;
    s.high = f->high;
    s.rows = rows_in(all, f->low, f->high);
    Unit& u = units[f->file];
    u.file = f->file;
    u.subprograms.push_back(f);
    if (!s.rows.empty()) u.sequences.push_back(std::move(s));
  }
  // Pieces outside every named function: sequences of their own file.
  for (const ElfFunction& f : view.functions) {
    if (f.name != "?" || f.high <= f.low || inside_named(f.low)) continue;
    std::vector<ElfLineRow> rows;
    for (const ElfLineRow& r : f.rows)
      if (!inside_named(r.address)) rows.push_back(r);
    Sequence s;
    s.low = f.low;
    s.high = f.high;
    for (const ElfFunction* n : kept)
      if (n->low > s.low && n->low < s.high) s.high = n->low;
    sort_rows(rows);
    s.rows = rows_in(rows, s.low, s.high);
    if (s.rows.empty()) continue;
    Unit& u = units[f.file];
    u.file = f.file;
    u.sequences.push_back(std::move(s));
  }
  std::vector<Unit> out;
  for (auto& [file, u] : units) {
    if (u.sequences.empty() && u.subprograms.empty()) continue;
    std::sort(u.sequences.begin(), u.sequences.end(), [](const Sequence& a, const Sequence& b) { return a.low < b.low; });
    out.push_back(std::move(u));
  }
  return out;
}

// The line table of one unit; answers its offset in .debug_line.
uint32_t write_line_table(Bytes out, const ElfDebugView& view, const Unit& u) {
  uint32_t start = static_cast<uint32_t>(out.size());
  // The unit's own file first, then every other file its rows name.
  std::vector<uint32_t> files = {u.file};
  for (const Sequence& s : u.sequences)
    for (const ElfLineRow& r : s.rows)
      if (std::find(files.begin(), files.end(), r.file) == files.end()) files.push_back(r.file);
  std::vector<std::string> dirs;
  struct Entry {
    std::string name;
    uint32_t dir;
  };
  std::vector<Entry> entries;
  for (uint32_t f : files) {
    const std::string& path = view.files[f];
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
      entries.push_back({path, 0});
      continue;
    }
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    auto it = std::find(dirs.begin(), dirs.end(), dir);
    if (it == dirs.end()) it = dirs.insert(dirs.end(), dir);
    entries.push_back({path.substr(slash + 1), static_cast<uint32_t>(it - dirs.begin() + 1)});
  }

  size_t length_at = out.size();
  out.u32(0);
  out.u16(4);  // version
  size_t header_length_at = out.size();
  out.u32(0);
  size_t header_start = out.size();
  out.u8(1);   // minimum instruction length
  out.u8(1);   // maximum operations per instruction
  out.u8(1);   // default is_stmt
  out.u8(static_cast<uint8_t>(-5));  // line base
  out.u8(14);  // line range
  out.u8(13);  // opcode base
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) out.u8(n);
  for (const std::string& d : dirs) out.str(d);
  out.u8(0);
  for (const Entry& e : entries) {
    out.str(e.name);
    out.uleb(e.dir);
    out.uleb(0);
    out.uleb(0);
  }
  out.u8(0);
  out.patch32(header_length_at, static_cast<uint32_t>(out.size() - header_start));

  for (const Sequence& s : u.sequences) {
    out.u8(0);
    out.uleb(1 + ADDRESS_SIZE);
    out.u8(DW_LNE_set_address);
    out.u16(s.low);
    uint32_t address = s.low, file = 1;
    int64_t line = 1;
    for (const ElfLineRow& r : s.rows) {
      uint32_t f = static_cast<uint32_t>(std::find(files.begin(), files.end(), r.file) - files.begin()) + 1;
      if (f != file) {
        out.u8(DW_LNS_set_file);
        out.uleb(f);
        file = f;
      }
      if (r.line != line) {
        out.u8(DW_LNS_advance_line);
        out.sleb(r.line - line);
        line = r.line;
      }
      if (r.address != address) {
        out.u8(DW_LNS_advance_pc);
        out.uleb(r.address - address);
        address = r.address;
      }
      out.u8(DW_LNS_copy);
    }
    if (s.high != address) {
      out.u8(DW_LNS_advance_pc);
      out.uleb(s.high - address);
    }
    out.u8(0);
    out.uleb(1);
    out.u8(DW_LNE_end_sequence);
  }
  out.patch32(length_at, static_cast<uint32_t>(out.size() - length_at - 4));
  return start;
}

void write_abbrevs(Bytes out) {
  out.uleb(ABBREV_CU);
  out.uleb(DW_TAG_compile_unit);
  out.u8(1);  // has children
  for (auto [at, form] : {std::pair{DW_AT_producer, DW_FORM_string}, {DW_AT_name, DW_FORM_string},
                          {DW_AT_language, DW_FORM_data2}, {DW_AT_stmt_list, DW_FORM_sec_offset},
                          {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_ranges, DW_FORM_sec_offset}}) {
    out.uleb(at);
    out.uleb(form);
  }
  out.u16(0);
  out.uleb(ABBREV_SUBPROGRAM);
  out.uleb(DW_TAG_subprogram);
  out.u8(0);
  for (auto [at, form] : {std::pair{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr},
                          {DW_AT_high_pc, DW_FORM_data2}}) {
    out.uleb(at);
    out.uleb(form);
  }
  out.u16(0);
  out.u8(0);
}

// The ranges a unit covers: its sequences and subprograms, merged.
std::vector<std::pair<uint32_t, uint32_t>> unit_ranges(const Unit& u) {
  std::vector<std::pair<uint32_t, uint32_t>> r;
  for (const Sequence& s : u.sequences) r.emplace_back(s.low, s.high);
  for (const ElfFunction* f : u.subprograms) r.emplace_back(f->low, f->high);
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (auto& x : r) {
    if (x.second <= x.first) continue;
    if (!merged.empty() && x.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, x.second);
    else
      merged.push_back(x);
  }
  return merged;
}

}  // namespace

ElfDwarf elf_dwarf(const ElfDebugView& view) {
  ElfDwarf d;
  std::vector<Unit> units = build_units(view);
  if (units.empty()) return d;
  write_abbrevs(Bytes{d.abbrev});
  Bytes info{d.info}, ranges{d.ranges}, aranges{d.aranges};
  for (const Unit& u : units) {
    uint32_t line_offset = write_line_table(Bytes{d.line}, view, u);
    auto covered = unit_ranges(u);
    uint32_t ranges_offset = static_cast<uint32_t>(ranges.size());
    for (auto& [lo, hi] : covered) {
      ranges.u16(lo);
      ranges.u16(hi);
    }
    ranges.u16(0);
    ranges.u16(0);

    uint32_t unit_offset = static_cast<uint32_t>(info.size());
    size_t length_at = info.size();
    info.u32(0);
    info.u16(4);  // version
    info.u32(0);  // abbreviations at offset 0
    info.u8(ADDRESS_SIZE);
    info.uleb(ABBREV_CU);
    info.str("norvel");
    info.str(view.files[u.file]);
    info.u16(language_of(view.files[u.file]));
    info.u32(line_offset);
    info.u16(0);  // base address of the ranges
    info.u32(ranges_offset);
    for (const ElfFunction* f : u.subprograms) {
      info.uleb(ABBREV_SUBPROGRAM);
      info.str(f->name);
      info.u16(f->low);
      info.u16(f->high - f->low);
    }
    info.u8(0);
    info.patch32(length_at, static_cast<uint32_t>(info.size() - length_at - 4));

    size_t set_at = aranges.size();
    aranges.u32(0);
    aranges.u16(2);  // version
    aranges.u32(unit_offset);
    aranges.u8(ADDRESS_SIZE);
    aranges.u8(0);  // segment selector size; the tuples start aligned (offset 12)
    for (auto& [lo, hi] : covered) {
      aranges.u16(lo);
      aranges.u16(hi - lo);
    }
    aranges.u16(0);
    aranges.u16(0);
    aranges.patch32(set_at, static_cast<uint32_t>(aranges.size() - set_at - 4));
  }
  return d;
}
