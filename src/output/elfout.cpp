// The ELF writer.
//
// Debuggers (mspdebug's gdb server and the gdb behind it), simulators and the
// LLVM tools (llvm-objdump, llvm-nm, llvm-size, llvm-symbolizer) read ELF.
// This writer gives them the linked program in that form:
//
//   ELF header            ET_EXEC, EM_MSP430, e_entry = the reset vector
//   program headers       one PT_LOAD per run of used bytes of the image
//   section contents      the image bytes, run by run
//   .debug_*              line tables and units (output/elfdwarf.h)
//   .symtab .strtab       created procedures and static functions (local),
//                         then every global symbol of the link
//   .shstrtab
//   section headers
//
// llvm-readelf -S of a small C program (norvel-cc -g -felf):
//
//   [Nr] Name           Type     Address  Off    Size   ES Flg Lk Inf Al
//   [ 1] bss            NOBITS   00000200 0000ec 000004 00  WA  0   0  2
//   [ 2] text           PROGBITS 00001100 000074 000076 00  AX  0   0  2
//   [ 3] vector         PROGBITS 0000fffe 0000ea 000002 00   A  0   0  2
//   [ 4] .debug_abbrev  PROGBITS 00000000 0000ec 00001d 00      0   0  1
//   ...
//   [ 8] .debug_line    PROGBITS 00000000 000167 00006e 00      0   0  1
//   [ 9] .symtab        SYMTAB   00000000 0001d8 000180 10     10   1  4
//
// The loadable bytes are exactly the used bytes of the image, which are the
// bytes of the Intel HEX file (without -F: the ELF file has no fill).  A
// section therefore covers one run of used bytes of its area: a padding byte
// that the layout left unwritten between two segments splits the area into
// two sections of the same name, and an unused vector slot splits the vector
// table.  RAM areas have no bytes in the image; they appear as NOBITS
// sections at their run addresses, so that a debugger knows the variables.
//
// Symbols: every defined global (the $cb$/$ce$ markers only with -D, as in
// the map), with the address the link gave it (the compressed one after -O).
// A global that a debug function record names at the same address is typed
// STT_FUNC with that function's size; other labels are typed by where they
// lie, STT_FUNC in the text area and STT_OBJECT elsewhere (mspdebug loads
// only typed symbols), except the __<area>_start/_end markers and absolute
// values, which stay STT_NOTYPE; static functions of the records and
// the compressor's created procedures (__created_proc_<n>, found from the
// calls that reach them) become local function symbols.  Each area also gets
// a start symbol __<area>_start when the link has none of that name, beside
// the end symbols the layout defines.
#include "output/elfout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/decode430.h"
#include "compress/optimize.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "output/elfdwarf.h"
#include "output/lebytes.h"

ElfState elf_state;

void elf_reset() {
  outfile_drop(elf_state.out);
  elf_state = ElfState{};
}

void elf_set_output(FILE* out, const std::string& name) {
  elf_state.out = out;
  elf_state.name = name;
}

void elf_close_output() {
  FILE* out = elf_state.out;
  elf_state.out = nullptr;
  outfile_close(out);
}

namespace {

enum : uint32_t {
  SHT_PROGBITS = 1,
  SHT_SYMTAB = 2,
  SHT_STRTAB = 3,
  SHT_NOBITS = 8,
  SHF_WRITE = 1,
  SHF_ALLOC = 2,
  SHF_EXECINSTR = 4,
  PT_LOAD = 1,
  PF_X = 1,
  PF_R = 4,
  STB_LOCAL = 0,
  STB_GLOBAL = 1,
  STT_NOTYPE = 0,
  STT_OBJECT = 1,
  STT_FUNC = 2,
  SHN_ABS = 0xfff1,
  EM_MSP430 = 105,
  ET_EXEC = 2,
  ELFOSABI_STANDALONE = 255,
};
constexpr uint32_t EHDR_SIZE = 52, PHDR_SIZE = 32, SHDR_SIZE = 40, SYM_SIZE = 16;
constexpr uint32_t ADDRESS_SPACE = 0x10000;
constexpr uint32_t RESET_VECTOR = 0xFFFE;

struct Out : LeBytes<Out> {
  std::vector<uint8_t> b;
};

struct StringTable {
  std::string text = std::string(1, '\0');
  std::map<std::string, uint32_t> index;
  uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    auto it = index.find(s);
    if (it != index.end()) return it->second;
    uint32_t at = static_cast<uint32_t>(text.size());
    text += s;
    text += '\0';
    index.emplace(s, at);
    return at;
  }
};

struct ElfSym {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t bind = STB_GLOBAL, type = STT_NOTYPE;
  uint16_t shndx = SHN_ABS;
};

// The address ranges an area's segments cover, merged.  The text records of
// an absolute area carry absolute addresses, so its segments' own addresses
// say nothing: such an area covers its size from its address.
std::vector<std::pair<uint32_t, uint32_t>> area_extents(const Area* area) {
  std::vector<std::pair<uint32_t, uint32_t>> r;
  // Only the 16-bit address space is written; ends are cut there, so that no
  // sum wraps around.
  auto add = [&](uint32_t lo, uint32_t size) {
    uint64_t hi = std::min<uint64_t>(uint64_t{lo} + size, ADDRESS_SPACE);
    if (size > 0 && lo < hi) r.emplace_back(lo, static_cast<uint32_t>(hi));
  };
  if (area->flags & AREA_ABS) {
    add(area->address, area->size);
    return r;
  }
  for (const AreaSegment* s = area->segments; s; s = s->next) add(s->address, s->size);
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (auto& x : r) {
    if (!merged.empty() && x.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, x.second);
    else
      merged.push_back(x);
  }
  return merged;
}

const MemoryMap* image_map() {
  for (const MemoryMap* m = area_state.maps; m; m = m->next)
    if (m->id == 0) return m;
  return nullptr;
}

uint32_t image_limit(const MemoryMap* m) { return m ? std::min(m->size, ADDRESS_SPACE) : 0; }

bool used_at(const MemoryMap* m, uint32_t a) { return m && a < image_limit(m) && m->used[a]; }

// Runs of used bytes of the image: the loadable blocks.
std::vector<std::pair<uint32_t, uint32_t>> used_runs(const MemoryMap* m) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint32_t limit = image_limit(m);
  for (uint32_t a = 0; a < limit;) {
    if (!m->used[a]) {
      ++a;
      continue;
    }
    uint32_t start = a;
    while (a < limit && m->used[a]) ++a;
    runs.emplace_back(start, a);
  }
  return runs;
}

// __<area>_start and __<area>_end mark places, not functions or objects.
bool is_area_marker(const std::string& name) {
  for (const Area* a = reader_state.area_list; a; a = a->next)
    if (name == "__" + a->name + "_start" || name == "__" + a->name + "_end") return true;
  return false;
}

const ElfOutSection* section_for(const std::vector<ElfOutSection>& secs, const void* area, uint32_t v) {
  const ElfOutSection* edge = nullptr;
  for (const ElfOutSection& s : secs) {
    if (area && s.area != area) continue;
    if (v >= s.address && v < s.address + s.size) return &s;
    if (v == s.address + s.size && !edge) edge = &s;
  }
  return edge;
}

}  // namespace

std::vector<ElfOutSection> elf_image_sections() {
  std::vector<ElfOutSection> secs;
  const MemoryMap* m = image_map();
  std::vector<uint8_t> claimed(ADDRESS_SPACE, 0);
  // Relocatable areas first: an absolute one may claim only what is left.
  std::vector<const Area*> order;
  for (const Area* area = reader_state.area_list; area; area = area->next)
    if (!(area->flags & AREA_ABS)) order.push_back(area);
  for (const Area* area = reader_state.area_list; area; area = area->next)
    if (area->flags & AREA_ABS) order.push_back(area);
  for (const Area* area : order) {
    for (auto [lo, hi] : area_extents(area)) {
      if (area->flags & AREA_RAM) {
        secs.push_back({area->name, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, lo, hi - lo, area});
        continue;
      }
      for (uint32_t a = lo; a < hi;) {
        if (!used_at(m, a) || claimed[a]) {
          ++a;
          continue;
        }
        uint32_t start = a;
        while (a < hi && used_at(m, a) && !claimed[a]) claimed[a++] = 1;
        uint32_t flags = SHF_ALLOC | (area->name == "text" ? uint32_t{SHF_EXECINSTR} : 0u);
        secs.push_back({area->name, SHT_PROGBITS, flags, start, a - start, area});
      }
    }
  }
  // Bytes no area claims (none in a sound link) still load with the rest.
  for (auto [lo, hi] : used_runs(m))
    for (uint32_t a = lo; a < hi;) {
      if (claimed[a]) {
        ++a;
        continue;
      }
      uint32_t start = a;
      while (a < hi && !claimed[a]) claimed[a++] = 1;
      secs.push_back({"image", SHT_PROGBITS, SHF_ALLOC, start, a - start, nullptr});
    }
  std::stable_sort(secs.begin(), secs.end(),
                   [](const ElfOutSection& a, const ElfOutSection& b) { return a.address < b.address; });
  return secs;
}

std::vector<ElfCreatedProc> elf_created_procs() {
  std::vector<ElfCreatedProc> procs;
  const CompressorRegions* rg = compressor_state.regions;
  if (!model_state.settings.compressed || !rg || !rg->compressed) return procs;
  const CodeRegion* c = rg->compressed;
  uint32_t begin = rg->procs_address, end = c->start_pc + c->size;
  if (begin < c->start_pc || begin > end) return procs;
  // Each procedure is a body without returns followed by one "ret", laid end
  // to end: decoding from the first one finds every boundary.
  InsnDecoder d;
  d.base = c->bytes;
  d.limit = c->bytes + c->size;
  uint32_t start = begin;
  for (uint32_t at = begin; at < end;) {
    d.cur = c->bytes + (at - c->start_pc);
    d.pc = static_cast<uint16_t>(at - c->start_pc);
    decode_insn(&d);
    if (d.len == 0) break;
    at += d.len;
    if (d.words[0] == WORD_RET && d.len == 2) {
      procs.push_back({start, at - start});
      start = at;
    }
  }
  return procs;
}

std::vector<uint8_t> elf_image() {
  const MemoryMap* m = image_map();
  const LinkSettings& settings = model_state.settings;
  std::vector<ElfOutSection> secs = elf_image_sections();
  std::vector<std::pair<uint32_t, uint32_t>> runs = used_runs(m);
  ElfDebugView view = elf_debug_view();
  ElfDwarf dwarf = elf_dwarf(view);

  // ---- Symbols -----------------------------------------------------------
  // Section header indexes: 0 null, then the image sections in order.
  auto shndx_of = [&](const ElfOutSection* s) -> uint16_t {
    return s ? static_cast<uint16_t>(s - secs.data() + 1) : static_cast<uint16_t>(SHN_ABS);
  };
  std::map<std::pair<std::string, uint32_t>, const ElfFunction*> functions;
  for (const ElfFunction& f : view.functions)
    if (f.name != "?") functions.emplace(std::pair{f.name, f.low}, &f);

  std::vector<ElfSym> locals, globals;
  std::set<std::string> global_names;
  sym_for_each([&](Symbol* s) {
    if (!(s->flags & SYM_DEF)) return;
    if (settings.diag_level == 0 && (s->flags & (SYM_CB | SYM_CE))) return;
    ElfSym e;
    e.name = s->name;
    e.value = sym_value(s);
    if (!(s->flags & SYM_ABS) && s->segment)
      e.shndx = shndx_of(section_for(secs, s->segment->area, e.value));
    auto f = functions.find({s->name, e.value});
    const ElfOutSection* in = e.shndx != SHN_ABS ? &secs[e.shndx - 1] : nullptr;
    if (f != functions.end()) {
      e.type = STT_FUNC;
      e.size = f->second->high - f->second->low;
    } else if (in && !is_area_marker(s->name)) {
      // Labels without a function record: code in the text area, data
      // elsewhere (debuggers such as mspdebug take only typed symbols).
      e.type = (in->flags & SHF_EXECINSTR) ? STT_FUNC : STT_OBJECT;
    }
    global_names.insert(e.name);
    globals.push_back(e);
  });
  std::sort(globals.begin(), globals.end(), [](const ElfSym& a, const ElfSym& b) {
    return a.value != b.value ? a.value < b.value : a.name < b.name;
  });
  for (const Area* area = reader_state.area_list; area; area = area->next) {
    std::string name = "__" + area->name + "_start";
    auto extents = area_extents(area);
    if (extents.empty() || global_names.count(name)) continue;
    ElfSym e;
    e.name = name;
    e.value = area->address;
    e.shndx = shndx_of(section_for(secs, area, e.value));
    global_names.insert(name);
    globals.push_back(e);
  }
  // Static functions: named records without a global of their name there.
  for (const auto& [key, f] : functions) {
    const Symbol* g = sym_lookup(key.first.c_str(), false);
    if (g && (g->flags & SYM_DEF) && sym_value(g) == key.second) continue;
    ElfSym e;
    e.name = key.first;
    e.value = f->low;
    e.size = f->high - f->low;
    e.bind = STB_LOCAL;
    e.type = STT_FUNC;
    e.shndx = shndx_of(section_for(secs, nullptr, e.value));
    locals.push_back(e);
  }
  std::vector<ElfCreatedProc> procs = elf_created_procs();
  for (size_t k = 0; k < procs.size(); ++k) {
    ElfSym e;
    e.name = "__created_proc_" + std::to_string(k + 1);
    e.value = procs[k].address;
    e.size = procs[k].size;
    e.bind = STB_LOCAL;
    e.type = STT_FUNC;
    e.shndx = shndx_of(section_for(secs, nullptr, e.value));
    locals.push_back(e);
  }
  std::sort(locals.begin(), locals.end(), [](const ElfSym& a, const ElfSym& b) {
    return a.value != b.value ? a.value < b.value : a.name < b.name;
  });

  // Section indexes from 0xFF00 up are reserved, and a symbol names its
  // section in 16 bits: an image of that many pieces (every other byte
  // used, say) cannot be written as ELF.
  constexpr size_t MAX_SECTIONS = 0xFF00 - 16;
  if (secs.size() > MAX_SECTIONS) {
    set_message_file(nullptr);
    link_error("the image has %zu separate pieces, more than an ELF file can name", secs.size());
    return {};
  }

  // ---- Layout ------------------------------------------------------------
  const uint32_t nphdr = static_cast<uint32_t>(runs.size());
  Out f;
  f.b.resize(EHDR_SIZE + nphdr * PHDR_SIZE, 0);
  std::vector<uint32_t> run_offset(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    // File offset and address agree modulo 2, the alignment the headers state.
    if ((f.size() ^ runs[k].first) & 1) f.u8(0);
    run_offset[k] = f.size();
    f.bytes(m->data.data() + runs[k].first, runs[k].second - runs[k].first);
  }
  auto offset_in_file = [&](const ElfOutSection& s) -> uint32_t {
    for (size_t k = 0; k < runs.size(); ++k)
      if (s.address >= runs[k].first && s.address + s.size <= runs[k].second)
        return run_offset[k] + (s.address - runs[k].first);
    return 0;
  };

  struct Header {
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
  };
  StringTable shstr;
  std::vector<Header> headers;
  headers.push_back({});
  for (const ElfOutSection& s : secs) {
    uint32_t off = s.type == SHT_PROGBITS ? offset_in_file(s) : (s.type == SHT_NOBITS ? f.size() : 0);
    headers.push_back({shstr.add(s.name), s.type, s.flags, s.address, off, s.size, 0, 0,
                       s.address % 2 == 0 ? 2u : 1u, 0});
  }
  auto add_blob = [&](const char* name, uint32_t type, const std::vector<uint8_t>& bytes) {
    headers.push_back({shstr.add(name), type, 0, 0, f.size(), static_cast<uint32_t>(bytes.size()), 0, 0, 1, 0});
    f.bytes(bytes.data(), bytes.size());
  };
  if (!dwarf.info.empty()) {
    add_blob(".debug_abbrev", SHT_PROGBITS, dwarf.abbrev);
    add_blob(".debug_info", SHT_PROGBITS, dwarf.info);
    add_blob(".debug_aranges", SHT_PROGBITS, dwarf.aranges);
    add_blob(".debug_ranges", SHT_PROGBITS, dwarf.ranges);
    add_blob(".debug_line", SHT_PROGBITS, dwarf.line);
  }

  StringTable strtab;
  Out symtab;
  for (int k = 0; k < 4; ++k) symtab.u32(0);
  for (const std::vector<ElfSym>* list : {&locals, &globals})
    for (const ElfSym& e : *list) {
      symtab.u32(strtab.add(e.name));
      symtab.u32(e.value);
      symtab.u32(e.size);
      symtab.u8(static_cast<uint32_t>(e.bind << 4) | e.type);
      symtab.u8(0);
      symtab.u16(e.shndx);
    }
  f.pad_to(4);
  uint32_t symtab_index = static_cast<uint32_t>(headers.size());
  headers.push_back({shstr.add(".symtab"), SHT_SYMTAB, 0, 0, f.size(), symtab.size(), symtab_index + 1,
                     static_cast<uint32_t>(1 + locals.size()), 4, SYM_SIZE});
  f.bytes(symtab.b.data(), symtab.b.size());
  headers.push_back({shstr.add(".strtab"), SHT_STRTAB, 0, 0, f.size(), static_cast<uint32_t>(strtab.text.size()), 0,
                     0, 1, 0});
  f.bytes(reinterpret_cast<const uint8_t*>(strtab.text.data()), strtab.text.size());
  uint32_t shstr_index = static_cast<uint32_t>(headers.size());
  uint32_t shstr_name = shstr.add(".shstrtab");
  headers.push_back({shstr_name, SHT_STRTAB, 0, 0, f.size(), 0, 0, 0, 1, 0});
  headers.back().size = static_cast<uint32_t>(shstr.text.size());
  f.bytes(reinterpret_cast<const uint8_t*>(shstr.text.data()), shstr.text.size());

  f.pad_to(4);
  uint32_t shoff = f.size();
  for (const Header& h : headers)
    for (uint32_t v : {h.name, h.type, h.flags, h.addr, h.offset, h.size, h.link, h.info, h.align, h.entsize}) f.u32(v);

  // ---- Headers -----------------------------------------------------------
  uint32_t entry = 0;
  if (used_at(m, RESET_VECTOR) && used_at(m, RESET_VECTOR + 1))
    entry = m->data[RESET_VECTOR] | (m->data[RESET_VECTOR + 1] << 8);
  Out h;
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1, ELFOSABI_STANDALONE};
  for (uint8_t c : ident) h.u8(c);
  for (int k = 0; k < 8; ++k) h.u8(0);
  h.u16(ET_EXEC);
  h.u16(EM_MSP430);
  h.u32(1);  // version
  h.u32(entry);
  h.u32(nphdr ? EHDR_SIZE : 0);
  h.u32(shoff);
  h.u32(0);  // flags
  h.u16(EHDR_SIZE);
  h.u16(PHDR_SIZE);
  h.u16(nphdr);
  h.u16(SHDR_SIZE);
  h.u16(static_cast<uint32_t>(headers.size()));
  h.u16(shstr_index);
  for (size_t k = 0; k < runs.size(); ++k) {
    uint32_t lo = runs[k].first, size = runs[k].second - runs[k].first;
    bool code = false;
    for (const ElfOutSection& s : secs)
      if ((s.flags & SHF_EXECINSTR) && s.address >= lo && s.address < runs[k].second) code = true;
    for (uint32_t v : {uint32_t{PT_LOAD}, run_offset[k], lo, lo, size, size,
                       static_cast<uint32_t>(PF_R | (code ? uint32_t{PF_X} : 0u)), 2u})
      h.u32(v);
  }
  std::copy(h.b.begin(), h.b.end(), f.b.begin());
  return f.b;
}

void elf_write() {
  FILE* out = elf_state.out;
  if (!out) return;
  std::vector<uint8_t> bytes = elf_image();
  if (bytes.empty()) {  // reported; the link fails and shows no output
    outfile_drop(out);
    elf_state.out = nullptr;
    return;
  }
  std::string reason;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (!ok) reason = std::strerror(errno);
  elf_state.out = nullptr;
  // Checked like every output (base/outfile.h); shown only with the others.
  if (!outfile_try_close(out, ok ? &reason : nullptr)) ok = false;
  const std::string& name = elf_state.name;
  if (!ok) {
    set_message_file(nullptr);  // the fault is the output's, not an input line's
    // Counted: the driver then fails the link and shows no output.
    link_error("cannot write '%s': %s", name.c_str(), reason.c_str());
  }
}
