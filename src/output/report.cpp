// The size and stack report.
//
// After every build of a small part the two questions are "what takes the
// flash?" and "will the stack fit?".  The map answers with addresses; this
// report answers with sizes and a stack bound, for one program, in a text
// file (diffable, checked byte for byte by the tests) or in one HTML page
// that needs nothing but a browser (no network, no external files: the
// treemap is drawn by an inline script from data embedded in the page, and
// every table is plain HTML, so the page reads also without scripts).
//
//   Size and stack report: blink
//
//   Memory             start  end      size    used    free   used
//     FLASH             C000  FFDF     16352     104   16248   0.6%
//     RAM               0200  03FF       512       8     504   1.5%
//     VECTORS           FFE0  FFFF        32       2      30   6.2%
//
//   Stack (bytes; interrupts push 4 before their handler)
//     entry              handler            depth  deepest chain
//     reset              _reset                 6  _reset > _main > _twice
//     ...
//
// Sizes: an area is cut at every global symbol and every module's segment
// start; each piece runs to the next cut, so padding and static functions
// without a symbol of their own are counted where they lie (a piece without
// a symbol is named after its module and address, "sort:14CE", unless the
// debug records of an object compiled with -g name the function there).  After the
// Code Compressor, text pieces are measured at their new addresses and the
// created procedures are a piece of their own.
//
// The stack part comes from the stack analysis (compress/stackdepth) over
// the final image.  RAM left is the RAM end (--ram-end; else __stack_top,
// the symbol the start-up code takes SP from; else the value the reset
// handler loads into SP) minus the end of the last RAM area minus the
// worst-case depth; a negative value is the one warning of the report.
#include "output/report.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/decode430.h"
#include "compress/optimize.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "output/elfdwarf.h"

namespace {

// The table runs from this address to VECTOR_END inclusive: 32 bytes, or 16 two-byte slots.
// vector_base() may move the start down for a larger table, so code that needs the real start asks
// it and uses this value only as the fallback.
constexpr uint32_t VECTOR_START = 0xFFE0;
constexpr uint32_t VECTOR_END = 0xFFFF;
// Lines of the text report's longest lists.
constexpr size_t TEXT_TOP_ITEMS = 40;

// The separate declaration carries the attribute that lets the compiler check the arguments
// against the format string: parameter 1 is the format and the checked arguments begin at
// parameter 2.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and goes to the heap only when the text needs 512 bytes or
// more, as a long call chain or "taken from" list can. vsnprintf returns the length the whole text
// needs without its terminator, even when it was cut short, so that one number decides the case
// and sizes the second try. A formatting error gives an empty string.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return buf;
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass. The string was made one byte longer for the terminator, which the resize below takes off
  // again.
  va_start(ap, f);
  std::vsnprintf(big.data(), big.size(), f, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Four digits are the minimum, not a limit: 0x200 gives "0200" and 0x12345 gives "12345". Upper
// case keeps these addresses like those that the tables print with %04X themselves.
std::string hex4(uint32_t a) { return fmt("%04X", static_cast<unsigned>(a)); }

// "12.5%", rounded down to a tenth.
std::string percent(uint64_t part, uint64_t whole) {
  // An empty whole has no share, and the test also keeps the division below from dividing by zero.
  // Otherwise the value is counted in tenths of a percent: 104 of 16352 gives 104000 / 16352 = 6,
  // printed as "0.6%".
  if (whole == 0) return "-";
  uint64_t t = part * 1000 / whole;
  return fmt("%" PRIu64 ".%" PRIu64 "%%", t / 10, t % 10);
}

// __<area>_start / __<area>_end: the layout's boundary symbols.
bool boundary_symbol(const std::string& n) {
  // Compares against the names built from the areas of this link, so a user symbol such as
  // __foo_start counts as a boundary only if there is an area foo.
  for (const Area* a = reader_state.area_list; a; a = a->next)
    if (n == "__" + a->name + "_start" || n == "__" + a->name + "_end") return true;
  return false;
}

// The name shown for a piece with several symbols: boundary symbols last,
// then fewer leading underscores, then shorter, then alphabetical.
bool better_name(const std::string& a, const std::string& b) {
  // Tuples compare from left to right and false sorts before true, which puts boundary symbols
  // last. A name made only of underscores counts its whole length as leading ones. So main (0
  // underscores, 4 long) beats _main (1, 5). The name itself as the last element settles ties, so
  // the choice does not depend on the order in which symbols are visited.
  auto key = [](const std::string& n) {
    size_t u = n.find_first_not_of('_');
    return std::make_tuple(boundary_symbol(n), u == std::string::npos ? n.size() : u, n.size(), n);
  };
  return key(a) < key(b);
}

// The address before compression. A symbol in a segment holds an offset from the segment's start;
// an absolute symbol, or one without a segment, already holds its final number and must not have a
// segment address added.
uint32_t old_symbol_address(const Symbol* s) {
  return s->segment && !(s->flags & SYM_ABS) ? s->value + s->segment->address : s->value;
}

// A place where one piece of an area ends and the next begins. Both addresses are kept because the
// compressor's records speak of old positions while the report shows new ones; without a move the
// two are equal.
struct Cut {
  uint32_t old_address = 0;
  uint32_t address = 0;  // after compression
  std::string name;      // best symbol, empty for a segment start
  const Header* module = nullptr;
};

// The dash stands for a missing header as well as for an empty module name, so pieces of both
// kinds are added up under one "-" row in the module tables.
std::string module_name(const Header* h) {
  return h && !h->module_name.empty() ? h->module_name.str() : std::string("-");
}

// Whether the compressor's translation covers an old address (it refuses
// any other, and a refusal would undo the run).
bool in_compressed_text(uint32_t at) {
  // Without regions the answer is false, and callers then keep the address as it is. The lower
  // bound is tested first because the subtraction is unsigned and would wrap below the start. The
  // comparison with the size is inclusive, so the address just past the last byte of the text is
  // covered too.
  const CompressorRegions* rg = compressor_state.regions;
  return rg && rg->text && at >= rg->text->start_pc && at - rg->text->start_pc <= rg->text->size;
}

// The pieces of one area.  Text after compression: old addresses move to
// their new places and the created procedures close the area.
void collect_area(ReportData& r, const Area* a, std::vector<Cut>* text_cuts,
                  const std::map<uint32_t, std::string>& functions) {
  // Works in three steps: gather cuts keyed by old address from segments and symbols, give each
  // its module, new address and name, then measure each piece up to the next cut. An empty or
  // absolute area adds no items; when that area is text, text_cuts is left untouched as well.
  if (a->size == 0 || (a->flags & AREA_ABS)) return;
  const bool ram = (a->flags & AREA_RAM) != 0;
  const uint32_t lo = a->address, hi = a->address + a->size;
  const bool moved = a->name == "text" && r.compressed;
  // The ordered map merges a segment start and any symbols at the same address into one cut, and
  // yields the cuts in ascending old address. Both the measuring below and the search in
  // collect_compressor depend on that order.
  std::map<uint32_t, Cut> cuts;
  for (const AreaSegment* s = a->segments; s; s = s->next) {
    if (s->size == 0 || s->address < lo || s->address >= hi) continue;
    Cut& c = cuts[s->address];
    c.old_address = s->address;
    if (!c.module) c.module = s->header;
  }
  // Compressor markers and boundary symbols name no code or data of their own, so they make no
  // cut. A symbol exactly at the area's end is dropped too, since no byte of the area follows it.
  sym_for_each([&](const Symbol* s) {
    if (!s->segment || s->segment->area != a || (s->flags & (SYM_CB | SYM_CE))) return;
    uint32_t at = old_symbol_address(s);
    if (at < lo || at >= hi || boundary_symbol(s->name)) return;
    Cut& c = cuts[at];
    c.old_address = at;
    if (!c.module) c.module = s->segment->header;
    if (c.name.empty() || better_name(s->name, c.name)) c.name = s->name;
  });
  // A piece belongs to the module whose segment holds it.
  const Header* owner = nullptr;
  // The last piece runs up to this address. In moved text it is where the created procedures
  // begin, so their bytes are not charged to the last function; they get an item of their own
  // further down.
  uint32_t end = hi;
  if (moved) end = created_procs_address();
  std::vector<Cut> list;
  // The owner is looked up by the old address, because the segments still describe the layout
  // before the move. When no segment holds a cut, the owner found for the previous cut carries
  // over. The debug names are looked up by the new address, since that table is keyed by final
  // addresses.
  for (auto& [at, c] : cuts) {
    for (const AreaSegment* s = a->segments; s; s = s->next)
      if (s->size && s->address <= at && at < s->address + s->size) owner = s->header;
    if (owner) c.module = owner;
    c.address = moved && in_compressed_text(at) ? map_text_address(at) : at;
    if (c.name.empty() && a->name == "text" && functions.count(c.address)) c.name = functions.at(c.address);
    if (c.name.empty()) c.name = module_name(c.module) + ":" + hex4(c.address);
    list.push_back(c);
  }
  // Sizes come from the new addresses. Two cuts that the compressor brought to the same place, say
  // both at 1100, leave the first with no bytes, and it is skipped; the test also keeps the
  // unsigned subtraction from wrapping.
  for (size_t i = 0; i < list.size(); ++i) {
    uint32_t next = i + 1 < list.size() ? list[i + 1].address : end;
    if (next <= list[i].address) continue;  // a piece that compression emptied
    r.items.push_back({list[i].name, module_name(list[i].module), a->name, list[i].address,
                       next - list[i].address, ram});
  }
  // What lies between the moved code and __text_end is the created procedures. They belong to no
  // input module, so they are booked under <compressor>, which then appears as a row among the
  // modules.
  if (moved) {
    uint32_t text_end = 0;
    sym_find_value("__text_end", &text_end);
    if (text_end > end) r.items.push_back({"<created procedures>", "<compressor>", a->name, end, text_end - end, false});
  }
  // Hands out the full list, including the pieces just skipped as empty, because a replaced
  // occurrence may have been taken from such a piece and still has to find its name by old
  // address.
  if (a->name == "text" && text_cuts) *text_cuts = list;
}

// The vector table's start: 0xFFE0, or where the area "vectors" of a part
// with a larger table begins.
uint32_t vector_base() {
  // A larger table is accepted only when the area begins from 0xFF00 up to just below the usual
  // start; any other place falls back to the default. The lowest bit is cleared because slots are
  // two-byte words. An area at 0xFFC0 thus gives (0x10000 - 0xFFC0) / 2 = 32 slots instead of 16.
  const Area* v = find_area("vectors");
  return v && v->size && v->address < VECTOR_START && v->address >= 0xFF00 ? v->address & ~1u : VECTOR_START;
}

// What the stack analysis reads, from the image and the link model.
StackInput stack_input(const ReportData& r, const MemoryMap* m) {
  // Must run after the items and the created procedures are collected, since the names come from
  // both. The result points into the memory map's own arrays and does not copy them, so the map
  // has to outlive the analysis. The size is the shorter of the two arrays, which lets one index
  // serve both.
  StackInput in;
  in.memory = m->data.data();
  in.used = m->used.data();
  in.size = static_cast<uint32_t>(std::min(m->data.size(), m->used.size()));
  // The boundary symbols are preferred because after compression __text_end also takes in the
  // created procedures, as collect_area relies on. If either is missing, or they are out of order,
  // the text area's own range is used.
  uint32_t ts = 0, te = 0;
  if (sym_find_value("__text_start", &ts) && sym_find_value("__text_end", &te) && ts <= te) {
    in.code_lo = ts;
    in.code_hi = te;
  } else if (const Area* t = find_area("text")) {
    in.code_lo = t->address;
    in.code_hi = t->address + t->size;
  }
  if (const Area* fl = find_area("func_lit"))
    for (const AreaSegment* s = fl->segments; s; s = s->next)
      if (s->size) in.tables.push_back({s->address, s->size});
  for (const ReportItem& it : r.items)
    if (it.area == "text") in.names[it.address] = it.name;
  // Entered after the items, so a created procedure's own label replaces any item name already
  // recorded at the same address.
  for (const ReportProc& p : r.procs) in.names[p.address] = "<created " + hex4(p.address) + ">";

    // The code addresses relocations stored, at their final values and places
  // (after compression the stored words were rewritten; the fill keeps the
  // old ones).
  const Area* text = find_area("text");
  in.vector_base = vector_base();
  in.code_addresses_known = true;
  // Each fill is a code address that the linker stored somewhere. Two things are drawn from it:
  // where a full word holding an address lies, and which addresses sit in plain data, from where a
  // program could load them and call through a register. Relative fields hold a distance and not
  // an address, so they are passed over.
  for (const CodeAddressFill& f : rloc_state.code_fills) {
    if (f.form == FILL_RELATIVE) continue;
    uint32_t a = f.address & 0xFFFF;
    if (r.compressed && in_compressed_text(a)) a = map_text_address(a) & 0xFFFF;
    // The location is tested against the text area in its old layout, which is the one the fills
    // record. Comparing the offset with the size, after checking the lower bound, avoids adding
    // the two and possibly overflowing.
    bool in_text = text && f.location >= text->address && f.location - text->address < text->size;
    // A field inside an instruction keeps its place in it when the code moves.
    uint32_t at = r.compressed && in_text && in_compressed_text(f.location) ? map_text_address(f.location) : f.location;
    if (f.form == FILL_WORD) in.code_address_fields.insert(at);
    bool in_table = false;
    for (const auto& [start, bytes] : in.tables) in_table = in_table || (f.location >= start && f.location - start < bytes);
    // Fields inside text, words in the func_lit tables and entries of the vector table are left
    // out here: the analysis gets the tables and the vector base as separate inputs. What remains
    // is a code address held elsewhere, such as a function pointer in initialised data.
    if (!in_text && !in_table && f.location < in.vector_base) in.stored_code_addresses.push_back(a);
  }
  return in;
}

// Folds the list of single replacements into one record per created procedure, keyed by its
// offset, so repeated occurrences raise the use count. It needs the cuts that collect_area saved,
// because those still know the old addresses. Without a finished compression it leaves the report
// untouched.
void collect_compressor(ReportData& r, const std::vector<Cut>& text_cuts) {
  const CompressorRegions* rg = compressor_state.regions;
  if (!r.compressed || !rg || !rg->text || !rg->compressed) return;
  r.text_before = rg->text->size;
  r.text_after = rg->compressed->size;
  std::map<uint32_t, ReportProc> procs;
  for (const ReplacedOccurrence& o : compressor_state.replaced) {
    ReportProc& p = procs[o.proc_offset];
    p.address = rg->procs_address + o.proc_offset;
    // The procedure holds the replaced code and two bytes more. The saving below takes the same
    // two bytes off again to get back the length of one occurrence, so the two places must change
    // together.
    p.size = o.length + 2;
    p.uses++;
    uint32_t old = rg->text->start_pc + o.position;
    // upper_bound finds the first cut beyond the old address, so the one before it is the piece
    // that held the code. With cuts at 1100 and 1140, address 1120 belongs to the cut at 1100. If
    // there is no cut at or before it, the plain address is shown instead of stepping back past
    // the beginning.
    auto it = std::upper_bound(text_cuts.begin(), text_cuts.end(), old,
                               [](uint32_t a, const Cut& c) { return a < c.old_address; });
    std::string from = it == text_cuts.begin() ? "text:" + hex4(old) : std::prev(it)->name;
    // A function may lose several stretches to the same procedure; it is listed once, while the
    // use count still covers each of them.
    if (std::find(p.from.begin(), p.from.end(), from) == p.from.end()) p.from.push_back(from);
  }
  for (auto& [off, p] : procs) {
    // Bytes removed minus bytes spent: the occurrences go, but a call for each and the procedure
    // itself come in. If CALL_SIZE were 4, a 12-byte procedure used three times would save 3 * 10
    // - (3 * 4 + 12) = 6 bytes. The operands are made signed because a procedure can cost more
    // than it saves.
    p.saved = static_cast<int32_t>(p.uses * (p.size - 2)) - static_cast<int32_t>(p.uses * CALL_SIZE + p.size);
    r.procs.push_back(p);
  }
}

}  // namespace

// Gathers the numbers that both report formats print, so neither does any linking arithmetic of
// its own. The order matters: items first, then the compressor's procedures, then the stack
// analysis that takes names from both, then the RAM end, which may come from that analysis, and
// last the regions. A negative ram_end means that none was given.
ReportData report_collect(const std::string& title, int64_t ram_end) {
  ReportData r;
  r.title = title;
  r.compressed = model_state.settings.compressed;
  std::vector<Cut> text_cuts;
  // The functions the debug records name (objects compiled with -g), at
  // their final addresses: static functions have no global symbol.
  std::map<uint32_t, std::string> functions;
  // emplace keeps the first name when several functions share an address. Unnamed entries and the
  // placeholder "?" are left out, so that such pieces fall back to their module and address.
  for (const ElfFunction& f : elf_debug_view().functions)
    if (f.in_text && f.name != "?" && !f.name.empty()) functions.emplace(f.low, f.name);
  // The highest value marks that no RAM area has been seen yet; the region code further down tests
  // for it before replacing it.
  uint32_t ram_lo = 0xFFFFFFFFu;
  for (const Area* a = reader_state.area_list; a; a = a->next) {
    collect_area(r, a, &text_cuts, functions);
    if ((a->flags & AREA_RAM) && a->size) {
      ram_lo = std::min(ram_lo, a->address);
      r.bss_end = std::max(r.bss_end, a->address + a->size);
    }
  }
  // collect_area appends in the order of the area list. Sorting by address here also fixes how
  // equals appear later: the lists by size use stable sorts, so items of one size stay in address
  // order.
  std::stable_sort(r.items.begin(), r.items.end(),
                   [](const ReportItem& x, const ReportItem& y) { return x.address < y.address; });
  collect_compressor(r, text_cuts);

  // Modules are added up by name, so two input modules of the same name share one row. The map
  // yields them alphabetically, and the stable sort after it keeps that order for modules equal in
  // both flash and RAM.
  std::map<std::string, ReportModule> modules;
  uint32_t flash_used = 0, ram_used = 0;
  for (const ReportItem& it : r.items) {
    ReportModule& m = modules[it.module];
    m.name = it.module;
    (it.ram ? m.ram : m.flash) += it.size;
    (it.ram ? ram_used : flash_used) += it.size;
  }
  for (auto& [name, m] : modules) r.modules.push_back(m);
  std::stable_sort(r.modules.begin(), r.modules.end(), [](const ReportModule& a, const ReportModule& b) {
    return a.flash != b.flash ? a.flash > b.flash : a.ram > b.ram;
  });

  // Without an image there is nothing to analyse: the stack result keeps its initial state and the
  // vector list stays empty, while sizes and modules are still reported.
  const MemoryMap* m = find_memory_map(0);
  if (m) {
    r.stack = stack_analyse(stack_input(r, m));
    std::map<uint32_t, std::string> names;
    for (const ReportItem& it : r.items)
      if (!it.ram) names[it.address] = it.name;
    const uint32_t base = vector_base();
    // The loop stops at the end of the 16-bit address space, so the number of slots follows from
    // the base: 16 from 0xFFE0, the last at 0xFFFE.
    for (unsigned slot = 0; base + 2 * slot < 0x10000; ++slot) {
      ReportVector v;
      v.slot = slot;
      uint32_t at = base + 2 * slot;
      v.address = at;
      // A slot counts only if both of its bytes lie inside the image and were written. The word is
      // stored low byte first, so bytes 00 C0 read as C000.
      if (at + 1 < m->used.size() && m->used[at] && m->used[at + 1]) {
        v.handler = static_cast<uint32_t>(m->data[at] | m->data[at + 1] << 8);
        // The reset slot is taken as set whatever it holds. In the others 0 and 0xFFFF mean that
        // no handler is installed.
        v.set = at == STACK_RESET_VECTOR || (v.handler != 0 && v.handler != 0xFFFF);
      }
      if (v.set) {
        const StackFunction* f = stack_function(r.stack, v.handler);
        // The analysis knows the handler by name if it followed it; otherwise the item starting
        // exactly at that address gives the name, and failing that the bare address is shown.
        v.name = f ? f->name : names.count(v.handler) ? names[v.handler] : hex4(v.handler);
      }
      r.vectors.push_back(v);
    }
  }

  // The RAM end: given, else __stack_top, else what the start-up code
  // loads into SP.
  uint32_t top = 0;
  // ram_end is the first address past the RAM, as the initial stack pointer is, and not the last
  // byte: 0x0400 makes the region below end at 03FF.
  if (ram_end >= 0) {
    r.ram_end_known = true;
    r.ram_end = static_cast<uint32_t>(ram_end);
  } else if (sym_find_value("__stack_top", &top)) {
    r.ram_end_known = true;
    r.ram_end = top;
  } else if (r.stack.stack_top) {
    r.ram_end_known = true;
    r.ram_end = r.stack.stack_top;
  }

  uint32_t vectors_used = 0;
  for (const ReportVector& v : r.vectors) vectors_used += v.set ? 2 : 0;
  r.regions.push_back({"FLASH", area_state.flash_start, area_state.flash_end, flash_used});
  // Has to be worked out before the next line, which overwrites the marker it tests.
  const bool no_ram = ram_lo == 0xFFFFFFFFu && !r.ram_end_known;
  if (ram_lo == 0xFFFFFFFFu) ram_lo = r.ram_end_known ? r.ram_end : 0;
  uint32_t ram_hi = r.ram_end_known && r.ram_end > ram_lo ? r.ram_end - 1 : r.bss_end > ram_lo ? r.bss_end - 1 : ram_lo;
  // RAM must stay the second region, because report_html takes it by index for its bar of
  // variables and stack.
  r.regions.push_back({"RAM", ram_lo, ram_hi, ram_used, no_ram});
  r.regions.push_back({"VECTORS", vector_base(), VECTOR_END, vectors_used});
  // Computed in 64 bits so that an overrun comes out negative instead of wrapping. With a RAM end
  // of 0400, variables ending at 0208 and a depth of 6 it is 1024 - 520 - 6 = 498. The number
  // means something only when the RAM end is known and the stack is bounded, so its readers test
  // both first.
  r.ram_left = static_cast<int64_t>(r.ram_end) - r.bss_end - r.stack.total;
  return r;
}

// ---------------------------------------------------------------------------
// Text.

namespace {

std::string chain_text(const StackEntry& e) {
  std::string s;
  for (size_t i = 0; i < e.chain.size(); ++i) s += (i ? " > " : "") + e.chain[i];
  return s;
}

// Used by both formats; in the HTML page it is also the row's data-entry attribute, so a change of
// wording changes that as well.
std::string entry_label(const StackEntry& e) {
  return e.kind == STACK_RESET ? std::string("reset")
                               : fmt("vector %u (%s)", e.slot, hex4(e.vector).c_str());
}

std::string depth_text(const StackEntry& e) { return e.bounded ? std::to_string(e.depth) : "unbounded"; }

// The end is the last address and not the one after it, hence the added one: C000 to FFDF is 16352
// bytes. A region marked empty, or one whose end lies below its start, has none.
uint32_t region_bytes(const ReportRegion& g) { return !g.empty && g.end >= g.start ? g.end - g.start + 1 : 0; }

std::string region_size(const ReportRegion& g) { return std::to_string(region_bytes(g)); }

// Spells out the assumptions behind the depth figures, for both formats. The interrupt note
// appears only if some entry is an interrupt, and the one on register calls, with its candidate
// functions, only if some entry's depth rests on that assumption.
std::vector<std::string> stack_notes(const ReportData& r) {
  std::vector<std::string> n;
  const StackResult& s = r.stack;
  bool any_irq = false;
  for (const StackEntry& e : s.entries) any_irq |= e.kind == STACK_INTERRUPT;
  if (any_irq)
    n.push_back(s.nesting ? "a handler may enable interrupts again: all handlers are counted on top of the main line, each once"
                          : "no handler enables interrupts again: the deepest one is counted on top of the main line");
  n.push_back("interrupts are assumed to arrive at any point of the main line");
  bool assumed = false;
  for (const StackEntry& e : s.entries) assumed |= e.assumed;
  if (assumed) {
    std::string c;
    for (uint32_t a : s.register_candidates) {
      const StackFunction* f = stack_function(s, a);
      c += (c.empty() ? "" : ", ") + (f ? f->name : hex4(a));
    }
    n.push_back("calls through registers are assumed to reach only functions whose addresses the program stores or loads: " + c);
  }
  return n;
}

// The two unknown cases come first because ram_left is filled in regardless; without a RAM end or
// a bound its value must not be shown.
std::string ram_left_text(const ReportData& r) {
  if (!r.ram_end_known) return "RAM left: unknown (give the RAM end with --ram-end=<address>)";
  if (!r.stack.bounded) return "RAM left: unknown (the stack depth is unbounded)";
  return fmt("RAM left: %s (RAM end) - %s (end of variables) - %d (stack) = %" PRId64 " bytes",
             hex4(r.ram_end).c_str(), hex4(r.bss_end).c_str(), r.stack.total, r.ram_left);
}

}  // namespace

// Builds the whole report as one string in a fixed order of sections. It reads nothing but the
// collected data, so equal data gives equal text.
std::string report_text(const ReportData& r) {
  std::string o;
  auto line = [&](const std::string& s) { o += s + "\n"; };
  line("Size and stack report: " + r.title);
  line("");
  line("Memory             start  end       size     used     free  used");
  for (const ReportRegion& g : r.regions) {
    // Where more is used than the region holds, the free column shows a dash, since the unsigned
    // difference would wrap to a huge number.
    uint32_t size = region_bytes(g);
    line(fmt("  %-16s %04X   %04X  %7s  %7u  %7s  %s", g.name.c_str(), g.start, g.end, region_size(g).c_str(),
             g.used, size >= g.used ? std::to_string(size - g.used).c_str() : "-",
             percent(g.used, size).c_str()));
  }
  line("");
  line("Stack (bytes; an interrupt pushes 4 before its handler runs)");
  line("  entry              handler                    depth  deepest chain");
  for (const StackEntry& e : r.stack.entries) {
    const StackFunction* f = stack_function(r.stack, e.handler);
    // The c_str() pointers here refer to temporary strings that live until the end of the full
    // statement. The call to fmt therefore has to stay inside it; keeping such a pointer in a
    // variable first would leave it dangling.
    line(fmt("  %-18s %-24s %9s  %s", entry_label(e).c_str(), f ? f->name.c_str() : "-", depth_text(e).c_str(),
             e.bounded ? chain_text(e).c_str() : ("unbounded: " + e.unbounded).c_str()));
  }
  if (r.stack.entries.empty()) line("  no entry point: the image has no reset vector");
  line(fmt("  %-43s %9s", "worst case, all entries", r.stack.bounded ? std::to_string(r.stack.total).c_str() : "unbounded"));
  line("  " + ram_left_text(r));
  if (r.ram_end_known && r.stack.bounded && r.ram_left < 0) line("  warning: the stack may overrun the variables");
  for (const std::string& n : stack_notes(r)) line("  note: " + n);
  line("");

  // Shares are taken of what the modules use together, not of the size of the part, so they show
  // who fills the flash and not how full it is.
  uint32_t flash_total = 0, ram_total = 0;
  for (const ReportModule& m : r.modules) flash_total += m.flash, ram_total += m.ram;
  line("By module            flash  share      RAM  share");
  for (const ReportModule& m : r.modules)
    line(fmt("  %-16s %7u %6s  %7u %6s", m.name.c_str(), m.flash, percent(m.flash, flash_total).c_str(), m.ram,
             percent(m.ram, ram_total).c_str()));
  line("");

  // The first pass lists flash and the second RAM, with the same columns. Pointers are sorted so
  // that r.items keeps its address order for other readers.
  for (int ram = 0; ram < 2; ++ram) {
    std::vector<const ReportItem*> list;
    for (const ReportItem& it : r.items)
      if (it.ram == (ram == 1)) list.push_back(&it);
    std::stable_sort(list.begin(), list.end(),
                     [](const ReportItem* a, const ReportItem* b) { return a->size > b->size; });
    line(ram ? "RAM by object (largest first)" : "Flash by function and object (largest first)");
    line("  address    bytes  area      module            name");
    for (size_t i = 0; i < list.size() && i < TEXT_TOP_ITEMS; ++i)
      line(fmt("  %04X     %7u  %-9s %-17s %s", list[i]->address, list[i]->size, list[i]->area.c_str(),
               list[i]->module.c_str(), list[i]->name.c_str()));
    // Says how many items the limit cut off: a list of 45 ends with "(5 more)".
    if (list.size() > TEXT_TOP_ITEMS) line(fmt("  (%zu more)", list.size() - TEXT_TOP_ITEMS));
    line("");
  }

  line("Vector table");
  line("  slot  address  handler");
  for (const ReportVector& v : r.vectors)
    line(fmt("  %4u  %04X     %s", v.slot, v.address,
             v.set ? fmt("%04X %s", v.handler, v.name.c_str()).c_str() : "-"));
  line("");

  if (r.compressed) {
    line(fmt("Code Compressor: text %u bytes before, %u after, %u saved (%s)", r.text_before, r.text_after,
             r.text_before - r.text_after, percent(r.text_before - r.text_after, r.text_before).c_str()));
    line("  procedure  bytes  uses  saved  taken from");
    for (const ReportProc& p : r.procs) {
      std::string from;
      for (const std::string& f : p.from) from += (from.empty() ? "" : ", ") + f;
      line(fmt("  %04X       %5u  %4u  %5d  %s", p.address, p.size, p.uses, p.saved, from.c_str()));
    }
    if (r.procs.empty()) line("  (--compress=max keeps no list of what it merged and outlined; see its .mini listing with -D)");
    line("");
  }

  line("Functions (stack bytes: own frame, worst with callees)");
  line("  address  frame  worst      name");
  // Only the first problem of a function is shown, to keep one line for each function.
  for (const StackFunction& f : r.stack.functions)
    line(fmt("  %04X     %5d  %-9s  %s%s", f.entry, f.frame, f.bounded ? std::to_string(f.worst).c_str() : "unbounded",
             f.name.c_str(), f.problems.empty() ? "" : ("  (" + f.problems.front() + ")").c_str()));
  return o;
}

// ---------------------------------------------------------------------------
// HTML.

namespace {

// Replaces the characters that could end a text or a quoted attribute, so the result fits both
// places. Going through the input once, character by character, keeps the ampersands of the new
// entities from being escaped again.
std::string html(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// A JSON string that is also safe inside a <script> element.
std::string json(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      o += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x7F)
      o += fmt("\\u%04x", c);
    else
      o += static_cast<char>(c);
  }
  return o + "\"";
}

// The width is counted in tenths of a percent and held at 1000, so an overfull region draws a full
// bar and does not run out of its frame. A whole of zero gives an empty bar. The class goes into
// the markup unescaped and so has to be a plain literal.
std::string bar(uint64_t part, uint64_t whole, const char* cls) {
  uint64_t w = whole ? std::min<uint64_t>(1000, part * 1000 / whole) : 0;
  return fmt("<div class=\"bar\"><div class=\"%s\" style=\"width:%" PRIu64 ".%" PRIu64 "%%\"></div></div>", cls, w / 10, w % 10);
}

// The class and id selectors must match the names written by report_html and by PAGE_SCRIPT. In
// this raw string a closing parenthesis followed directly by a double quote would end the literal.
const char* const PAGE_STYLE = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#1d232b;background:#fafbfc;max-width:1100px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d5dae0}
table{border-collapse:collapse;margin:4px 0}td,th{padding:3px 10px;text-align:left;vertical-align:top}
th{font-weight:600;color:#56606b;border-bottom:1px solid #d5dae0}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
tr:nth-child(even) td{background:#f1f3f6}.mono{font-family:ui-monospace,monospace}
.bar{width:180px;height:12px;background:#e4e8ec;border-radius:2px;overflow:hidden}.bar div{height:100%}
.flash{background:#3b7dd8}.ram{background:#2f9e68}.vec{background:#8a63c7}.over{background:#d8453b}
.bad{color:#c0322a;font-weight:600}.note{color:#56606b}.warn{color:#c0322a;font-weight:700}
#treemap svg,#ram-treemap svg{display:block;background:#fff;border:1px solid #d5dae0;cursor:pointer}
#treemap text,#ram-treemap text{font-size:11px;pointer-events:none;fill:#fff}
#crumb,#ram-crumb{margin:6px 0;color:#56606b}.row{cursor:pointer}.row:hover td{background:#e3ecf8}
.child td{color:#3d4752;font-size:13px}.child td:first-child{padding-left:28px}
.ramline{display:flex;height:22px;width:100%;max-width:800px;border:1px solid #d5dae0;margin:8px 0}
.ramline div{height:100%}.vars{background:#2f9e68}.free{background:#e4e8ec}.stk{background:#e09a2c}
.legend span{display:inline-block;width:10px;height:10px;margin:0 4px 0 12px}
)";

// Draws the treemap (modules, a click shows one module's functions) and the
// sorted module bars that open into their functions, from the page's data.
const char* const PAGE_SCRIPT = R"(
(function(){
const data=JSON.parse(document.getElementById('report-data').textContent);
const W=1000,NS='http://www.w3.org/2000/svg';
const areaColour={text:'#3b7dd8',lit:'#2f9e68',idata:'#d88a2f',func_lit:'#8a63c7',data:'#d88a2f',bss:'#2f9e68'};
const hues=['#3b7dd8','#2f9e68','#d88a2f','#8a63c7','#c4495a','#2a9db0','#7c8a24','#b5658f'];
function squarify(list,x,y,w,h){
  const out=[];const items=list.filter(i=>i.v>0).sort((a,b)=>b.v-a.v);
  const total=items.reduce((s,i)=>s+i.v,0);if(!total)return out;
  const k=w*h/total;let row=[];
  const worst=(r,side)=>{const s=r.reduce((a,i)=>a+i.v*k,0);let mx=0,mn=Infinity;
    for(const i of r){mx=Math.max(mx,i.v*k);mn=Math.min(mn,i.v*k);}
    return Math.max(side*side*mx/(s*s),s*s/(side*side*mn));};
  const lay=r=>{const s=r.reduce((a,i)=>a+i.v*k,0);
    if(w>=h){const cw=s/h;let cy=y;for(const i of r){const ch=i.v*k/cw;out.push({i,x,y:cy,w:cw,h:ch});cy+=ch;}x+=cw;w-=cw;}
    else{const ch=s/w;let cx=x;for(const i of r){const cw=i.v*k/ch;out.push({i,x:cx,y,w:cw,h:ch});cx+=cw;}y+=ch;h-=ch;}};
  while(items.length){const side=Math.min(w,h),c=items[0];
    if(!row.length||worst(row.concat([c]),side)<=worst(row,side)){row.push(c);items.shift();}else{lay(row);row=[];}}
  if(row.length)lay(row);return out;}
function el(tag,attrs,parent){const e=document.createElementNS(NS,tag);for(const a in attrs)e.setAttribute(a,attrs[a]);if(parent)parent.appendChild(e);return e;}
function view(mods,boxId,crumbId,barsId,what,H,barClass){
const box=document.getElementById(boxId);const crumb=document.getElementById(crumbId);if(!box||!mods.length)return;
function draw(module){
  box.textContent='';const svg=el('svg',{width:W,height:H,viewBox:'0 0 '+W+' '+H,id:boxId+'-svg'});box.appendChild(svg);
  let list;
  if(module===null){list=mods.map((m,n)=>({v:m.bytes,label:m.name,colour:hues[n%hues.length],module:m.name}));
    crumb.textContent='All '+what+' by module: click a module to see its functions and objects.';}
  else{const m=mods.find(x=>x.name===module);
    list=m.items.map(i=>({v:i.s,label:i.n,colour:areaColour[i.area]||'#c4495a',item:i}));
    crumb.textContent='Module '+module+' ('+m.bytes+' bytes): click to go back.';}
  for(const c of squarify(list,0,0,W,H)){
    const g=el('g',{'class':'cell','data-name':c.i.label,'data-bytes':c.i.v},svg);
    el('rect',{x:c.x,y:c.y,width:Math.max(0,c.w-1),height:Math.max(0,c.h-1),fill:c.i.colour},g);
    // At the top, each module shows its own functions inside it.
    if(module===null&&c.w>30&&c.h>40){const m=mods.find(x=>x.name===c.i.module);
      for(const d of squarify(m.items.map(i=>({v:i.s,label:i.n})),c.x+3,c.y+18,c.w-7,c.h-22)){
        const r=el('rect',{x:d.x,y:d.y,width:Math.max(0,d.w-1),height:Math.max(0,d.h-1),fill:'#ffffff','fill-opacity':0.18,'class':'sub','data-name':d.i.label},g);
        const tt=el('title',{},r);tt.textContent=d.i.label+': '+d.i.v+' bytes';
        if(d.w>60&&d.h>14){const tx=el('text',{x:d.x+3,y:d.y+12},g);const room=Math.floor((d.w-6)/6.5);
          tx.textContent=d.i.label.length>room?d.i.label.slice(0,Math.max(1,room-1))+'\u2026':d.i.label;}}}
    const t=el('title',{},g);t.textContent=c.i.label+': '+c.i.v+' bytes'+(c.i.item?' at '+c.i.item.a+' ('+c.i.item.area+')':'');
    if(c.w>46&&c.h>16){const tx=el('text',{x:c.x+4,y:c.y+14,'font-weight':module===null?'bold':'normal'},g);
      const room=Math.floor((c.w-8)/6.5);const label=c.i.label+(module===null?' '+c.i.v+' B':'');
      tx.textContent=(label.length>room?label.slice(0,Math.max(1,room-1))+'\u2026':label);
      if(module!==null&&c.h>30){const t2=el('text',{x:c.x+4,y:c.y+28},g);t2.textContent=c.i.v+' B';}}
    g.addEventListener('click',ev=>{ev.stopPropagation();draw(module===null?c.i.module:null);});}
  svg.addEventListener('click',()=>{if(module!==null)draw(null);});
  box.dataset.view=module===null?'modules':module;}
draw(null);
const tb=document.getElementById(barsId);const max=Math.max(1,...mods.map(m=>m.bytes));
for(const m of mods){
  const tr=document.createElement('tr');tr.className='row';tr.dataset.module=m.name;
  tr.innerHTML='<td></td><td class="n"></td><td><div class="bar"><div class="'+barClass+'"></div></div></td>';
  tr.children[0].textContent='\u25b8 '+m.name;tr.children[1].textContent=m.bytes;
  tr.querySelector('.'+barClass).style.width=(100*m.bytes/max).toFixed(1)+'%';tb.appendChild(tr);
  const kids=[];
  for(const i of m.items.slice().sort((a,b)=>b.s-a.s)){
    const c=document.createElement('tr');c.className='child';c.hidden=true;
    c.innerHTML='<td></td><td class="n"></td><td><div class="bar"><div></div></div></td>';
    c.children[0].textContent=i.n+' ('+i.area+', '+i.a+')';c.children[1].textContent=i.s;
    const b=c.querySelector('.bar div');b.style.width=(100*i.s/max).toFixed(1)+'%';b.style.background=areaColour[i.area]||'#c4495a';
    tb.appendChild(c);kids.push(c);}
  tr.addEventListener('click',()=>{const open=kids.length&&kids[0].hidden;for(const c of kids)c.hidden=!open;
    tr.children[0].textContent=(open?'\u25be ':'\u25b8 ')+m.name;draw(open?m.name:null);});}
}
view(data.modules,'treemap','crumb','module-bars','flash',380,'flash');
view(data.ram,'ram-treemap','ram-crumb','ram-bars','RAM',220,'ram');
document.body.dataset.rendered='yes';
})();
)";

}  // namespace

// Builds the page as one string, with style, script and data inside it. The tables are written
// here, except the module bars, which the script fills along with the treemaps. The script finds
// its places by element id (treemap, crumb, module-bars, their ram- counterparts and report-data),
// so an id changed here must change there too.
std::string report_html(const ReportData& r) {
  std::string o;
  auto add = [&](const std::string& s) { o += s; };
  add("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Size and stack report: " +
      html(r.title) + "</title>\n<style>" + PAGE_STYLE + "</style>\n</head>\n<body>\n");
  add("<h1>Size and stack report: " + html(r.title) + "</h1>\n");

  add("<section id=\"regions\">\n<h2>Memory</h2>\n<table>\n<tr><th>region</th><th>start</th><th>end</th>"
      "<th class=\"n\">size</th><th class=\"n\">used</th><th class=\"n\">free</th><th class=\"n\">used</th><th></th></tr>\n");
  for (const ReportRegion& g : r.regions) {
    uint32_t size = region_bytes(g);
    // Picks the colour of the bar by the region's name; a name other than RAM or VECTORS gets the
    // flash colour.
    const char* cls = g.name == "RAM" ? "ram" : g.name == "VECTORS" ? "vec" : "flash";
    add(fmt("<tr data-region=\"%s\"><td>%s</td><td class=\"mono\">%04X</td><td class=\"mono\">%04X</td>"
            "<td class=\"n\">%u</td><td class=\"n\">%u</td><td class=\"n\">%s</td><td class=\"n\">%s</td><td>%s</td></tr>\n",
            html(g.name).c_str(), html(g.name).c_str(), g.start, g.end, size, g.used,
            size >= g.used ? std::to_string(size - g.used).c_str() : "-", percent(g.used, size).c_str(),
            bar(g.used, size, cls).c_str()));
  }
  add("</table>\n</section>\n");

  add("<section id=\"stack\">\n<h2>Stack</h2>\n<table id=\"stack-table\">\n<tr><th>entry</th><th>handler</th>"
      "<th class=\"n\">depth (bytes)</th><th>deepest chain</th></tr>\n");
  for (const StackEntry& e : r.stack.entries) {
    const StackFunction* f = stack_function(r.stack, e.handler);
    add("<tr data-entry=\"" + html(entry_label(e)) + "\"><td>" + html(entry_label(e)) + "</td><td>" +
        html(f ? f->name : "-") + "</td><td class=\"n" + (e.bounded ? "" : " bad") + "\">" + depth_text(e) +
        "</td><td>" + html(e.bounded ? chain_text(e) : "unbounded: " + e.unbounded) + "</td></tr>\n");
  }
  add("<tr id=\"stack-total\"><td><b>worst case</b></td><td>all entries</td><td class=\"n\"><b>" +
      (r.stack.bounded ? std::to_string(r.stack.total) : std::string("unbounded")) + "</b></td><td></td></tr>\n</table>\n");
  // The same condition as the warning in report_text and in report_write, so the outputs agree on
  // whether the stack overruns.
  bool over = r.ram_end_known && r.stack.bounded && r.ram_left < 0;
  add("<p id=\"ram-left\"" + std::string(over ? " class=\"warn\"" : "") + ">" + html(ram_left_text(r)) +
      (over ? " &mdash; warning: the stack may overrun the variables" : "") + "</p>\n");
  const ReportRegion& ram = r.regions[1];
  uint32_t ram_size = region_bytes(ram);
  // A size of zero is excluded because part() divides by it. For RAM from 0200 to 03FF, variables
  // ending at 0208 and a stack of 6, the three widths come to 1.56, 97.27 and 1.17 percent.
  if (r.ram_end_known && r.stack.bounded && ram_size) {
    uint64_t vars = r.bss_end > ram.start ? r.bss_end - ram.start : 0;
    uint64_t stk = std::min<uint64_t>(static_cast<uint64_t>(r.stack.total), ram_size);
    // When variables and stack together fill the RAM or more, the free part is zero; without the
    // test the unsigned subtraction would wrap.
    uint64_t free = vars + stk < ram_size ? ram_size - vars - stk : 0;
    auto part = [&](uint64_t v) { return fmt("%.2f", 100.0 * static_cast<double>(v) / ram_size); };
    add("<div class=\"ramline\" title=\"RAM from " + hex4(ram.start) + " to " + hex4(ram.end) + "\"><div class=\"vars\" style=\"width:" +
        part(std::min<uint64_t>(vars, ram_size)) + "%\"></div><div class=\"free\" style=\"width:" + part(free) +
        "%\"></div><div class=\"" + (over ? "stk over" : "stk") + "\" style=\"width:" + part(stk) + "%\"></div></div>\n");
    add("<div class=\"legend note\"><span class=\"vars\"></span>variables<span class=\"free\"></span>free"
        "<span class=\"stk\"></span>worst-case stack (grows down from the RAM end)</div>\n");
  }
  add("<ul class=\"note\">\n");
  for (const std::string& n : stack_notes(r)) add("<li>" + html(n) + "</li>\n");
  add("</ul>\n</section>\n");

  add("<section id=\"flash\">\n<h2>Flash</h2>\n<div id=\"crumb\"></div>\n<div id=\"treemap\"></div>\n"
      "<h3>By module</h3>\n<table id=\"modules\"><tbody id=\"module-bars\"></tbody></table>\n");
  add("<h3>Largest functions and objects</h3>\n<table id=\"top-functions\">\n<tr><th>name</th><th>module</th><th>area</th>"
      "<th>address</th><th class=\"n\">bytes</th></tr>\n");
  // The flash table is already open when the loop starts. The second pass closes it together with
  // its section and opens the RAM section with a new table, which the line after the loop closes;
  // the markup stays balanced only if these three places agree.
  for (int ram_part = 0; ram_part < 2; ++ram_part) {
    std::vector<const ReportItem*> list;
    for (const ReportItem& it : r.items)
      if (it.ram == (ram_part == 1)) list.push_back(&it);
    std::stable_sort(list.begin(), list.end(), [](const ReportItem* a, const ReportItem* b) { return a->size > b->size; });
    if (ram_part == 1)
      add("</table>\n</section>\n<section id=\"ram\">\n<h2>RAM</h2>\n<div id=\"ram-crumb\"></div>\n<div id=\"ram-treemap\"></div>\n"
          "<h3>By module</h3>\n<table><tbody id=\"ram-bars\"></tbody></table>\n<h3>Largest objects</h3>\n<table id=\"ram-objects\">\n<tr><th>name</th>"
          "<th>module</th><th>area</th><th>address</th><th class=\"n\">bytes</th></tr>\n");
    for (size_t i = 0; i < list.size() && i < TEXT_TOP_ITEMS; ++i)
      add("<tr><td>" + html(list[i]->name) + "</td><td>" + html(list[i]->module) + "</td><td>" + html(list[i]->area) +
          "</td><td class=\"mono\">" + hex4(list[i]->address) + "</td><td class=\"n\">" + std::to_string(list[i]->size) +
          "</td></tr>\n");
  }
  add("</table>\n</section>\n");

  add("<section id=\"vectors\">\n<h2>Vector table</h2>\n<table>\n<tr><th class=\"n\">slot</th><th>address</th><th>handler</th></tr>\n");
  for (const ReportVector& v : r.vectors)
    add(fmt("<tr><td class=\"n\">%u</td><td class=\"mono\">%04X</td><td>", v.slot, v.address) +
        (v.set ? "<span class=\"mono\">" + hex4(v.handler) + "</span> " + html(v.name) : std::string("&mdash;")) + "</td></tr>\n");
  add("</table>\n</section>\n");

  if (r.compressed) {
    add("<section id=\"compressor\">\n<h2>Code Compressor</h2>\n<p>" +
        fmt("text %u bytes before, %u after, %u saved (%s)", r.text_before, r.text_after, r.text_before - r.text_after,
            percent(r.text_before - r.text_after, r.text_before).c_str()) +
        "</p>\n<table>\n<tr><th>procedure</th><th class=\"n\">bytes</th><th class=\"n\">uses</th><th class=\"n\">saved</th>"
        "<th>taken from</th></tr>\n");
    for (const ReportProc& p : r.procs) {
      std::string from;
      for (const std::string& f : p.from) from += (from.empty() ? "" : ", ") + f;
      add(fmt("<tr><td class=\"mono\">%04X</td><td class=\"n\">%u</td><td class=\"n\">%u</td><td class=\"n\">%d</td><td>",
              p.address, p.size, p.uses, p.saved) + html(from) + "</td></tr>\n");
    }
    add("</table>\n</section>\n");
  }

  add("<section id=\"functions\">\n<h2>Functions</h2>\n<table id=\"function-table\">\n<tr><th>address</th><th>name</th>"
      "<th class=\"n\">frame</th><th class=\"n\">worst</th><th>calls</th><th>problem</th></tr>\n");
  for (const StackFunction& f : r.stack.functions) {
    // The set drops repeated callees and sorts them by name, so a function called from several
    // places is listed once and the order does not depend on the code.
    std::set<std::string> callees;
    for (const StackCall& c : f.calls)
      for (uint32_t g : c.callees)
        if (const StackFunction* h = stack_function(r.stack, g)) callees.insert(h->name);
    std::string calls;
    for (const std::string& c : callees) calls += (calls.empty() ? "" : ", ") + c;
    add("<tr><td class=\"mono\">" + hex4(f.entry) + "</td><td>" + html(f.name) + "</td><td class=\"n\">" +
        std::to_string(f.frame) + "</td><td class=\"n" + (f.bounded ? "" : " bad") + "\">" +
        (f.bounded ? std::to_string(f.worst) : std::string("unbounded")) + "</td><td>" + html(calls) + "</td><td>" +
        html(f.problems.empty() ? (f.bounded ? "" : f.unbounded) : f.problems.front()) + "</td></tr>\n");
  }
  add("</table>\n</section>\n");

  // The data the script draws from.
  add("<script id=\"report-data\" type=\"application/json\">{\"title\":" + json(r.title));
  // Writes two arrays for the script, "modules" for flash and "ram". The short keys n, a, s and
  // area are the ones PAGE_SCRIPT reads from each item, so both sides must change together.
  for (int ram_part = 0; ram_part < 2; ++ram_part) {
    std::map<std::string, std::vector<const ReportItem*>> by_module;
    for (const ReportItem& it : r.items)
      if (it.ram == (ram_part == 1)) by_module[it.module].push_back(&it);
    // Modules without bytes of this kind are left out, since they would have no cell to draw.
    // r.modules already comes with the largest flash first, so only the RAM list needs a sort of
    // its own.
    std::vector<const ReportModule*> order;
    for (const ReportModule& m : r.modules)
      if (ram_part ? m.ram : m.flash) order.push_back(&m);
    if (ram_part)
      std::stable_sort(order.begin(), order.end(), [](const ReportModule* a, const ReportModule* b) { return a->ram > b->ram; });
    add(ram_part ? ",\"ram\":[" : ",\"modules\":[");
    for (size_t k = 0; k < order.size(); ++k) {
      const ReportModule& m = *order[k];
      add(std::string(k ? "," : "") + "\n{\"name\":" + json(m.name) + ",\"bytes\":" +
          std::to_string(ram_part ? m.ram : m.flash) + ",\"items\":[");
      bool first = true;
      for (const ReportItem* it : by_module[m.name]) {
        add(std::string(first ? "" : ",") + "{\"n\":" + json(it->name) + ",\"a\":\"" + hex4(it->address) +
            "\",\"s\":" + std::to_string(it->size) + ",\"area\":" + json(it->area) + "}");
        first = false;
      }
      add("]}");
    }
    add("]");
  }
  // The script follows the data element and the containers because it runs as soon as the browser
  // reaches it and looks them up at once.
  add("}</script>\n<script>" + std::string(PAGE_SCRIPT) + "</script>\n</body>\n</html>\n");
  return o;
}

// Collects the data once and renders it for each requested file, so several reports of one link
// agree. With no files asked for, the analysis is not run at all. A file that fails is reported
// and the others are still tried.
void report_write(const std::vector<std::string>& files, const std::string& base_name, int64_t ram_end) {
  if (files.empty()) return;
  // The title is the base name without its directories; either kind of slash counts as a
  // separator.
  size_t slash = base_name.find_last_of("/\\");
  ReportData r = report_collect(slash == std::string::npos ? base_name : base_name.substr(slash + 1), ram_end);
  // Printed once for the link, however many report files follow. The shortfall is negative in
  // ram_left, so its sign is turned for the message.
  if (r.ram_end_known && r.stack.bounded && r.ram_left < 0)
    std::fprintf(stderr, "!W warning: the worst-case stack (%d bytes) may overrun the variables by %" PRId64 " bytes.\n",
                 r.stack.total, -r.ram_left);
  for (const std::string& name : files) {
    // Only the file name's characters are lowered, so the extension passed in must be lower case
    // already. REPORT.HTML then selects the page; a name with another ending gets the text form.
    auto ends = [&](const char* ext) {
      size_t k = std::char_traits<char>::length(ext);
      if (name.size() < k) return false;
      for (size_t i = 0; i < k; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - k + i])) != ext[i]) return false;
      return true;
    };
    std::string body = ends(".html") || ends(".htm") ? report_html(r) : report_text(r);
    // Shown with the link's other outputs, or not at all (base/outfile.h);
    // a failure is the report file's, not the last input line's.
    set_message_file(nullptr);
    FILE* out = outfile_try_create(name, OUTPUT_PRODUCT, nullptr);
    if (!out) {
      link_error("cannot create '%s'", name.c_str());
      continue;
    }
    std::string reason;
    // errno is read directly after the failed write, before closing can change it. The file is
    // closed in either case, but the close gets a place for its reason only if the write
    // succeeded, so that the first failure is the one reported.
    bool ok = std::fwrite(body.data(), 1, body.size(), out) == body.size();
    if (!ok) reason = std::strerror(errno);
    if (!outfile_try_close(out, ok ? &reason : nullptr)) ok = false;
    if (!ok) link_error("cannot write '%s': %s", name.c_str(), reason.c_str());
  }
}
