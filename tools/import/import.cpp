// ELF to norvel object conversion.
//
// An ELF relocatable object and a norvel module describe the same thing in
// different words.  ELF has sections, a symbol table in which local labels
// and section symbols sit beside the globals, and relocations of the form
// "field = S + A (- P)".  norvel has areas with one segment per module, a
// symbol table of globals only, and relocation items that add the address of
// a symbol or of one of the module's own segments to the value already in
// the field.  The conversion therefore
//
//   * maps every allocated section to a segment of a named area: .text* to
//     "text", .rodata* to "lit", .bss* to "bss", .data* to the pair "idata"
//     (the ROM image) and "data" (the RAM copy the start-up code fills),
//     __interrupt_vector_N to the slot N of the vector table at 0xFFE0, and
//     any other name to an area of that name;
//   * turns global symbols into symbol records and every reference to a local
//     label or section into a segment-relative item whose addend, the label's
//     offset plus the ELF addend, is stored in the field itself;
//   * rewrites the addend of the PC-relative forms to norvel's conventions:
//     a word field gets S + init - (P + 2) and a jump gets
//     ((init + S - P - 4) >> 1), so init is A + 2 in both cases;
//   * keeps code addresses visible to the Code Compressor, which re-targets
//     only calls, branches, interrupt vectors and the words of the
//     function-literal table: an immediate "#f" of a text function in any
//     other instruction becomes "&entry", an absolute load of the same length
//     from a literal entry that holds f.  A read-only section holding nothing
//     but code addresses (a jump table, a const table of function pointers)
//     goes to "func_lit" as a whole.  Code addresses in other data are
//     reported, since nothing can re-target them after compression.
//
// Segments are packed by the linker without alignment, so every segment size
// is rounded up to an even number: code and words then stay on even
// addresses.  Larger ELF alignments are not needed by MSP430 code and are
// reported for data sections, where they may have been asked for.
#include "import.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "dwarfline.h"

namespace {

enum AreaFlag : uint8_t { AF_OVR = 0x04, AF_ABS = 0x08, AF_RAM = 0x20 };

constexpr uint32_t VECTOR_TABLE = 0xFFE0;
constexpr uint32_t VECTOR_TABLE_SIZE = 32;
constexpr int VECTOR_RESET = 15;
const char* const VECTOR_DIRECTIVE = "!b vector:0xFFE0.0xFFFF";

enum class SecKind { Skip, Text, Lit, Bss, Data, Vector, Other };

struct SecPlan {
  SecKind kind = SecKind::Skip;
  std::string area;
  uint8_t flags = 0;
  int vector = -1;        // Vector: the number in the section name
  uint32_t slot_address = 0;  // Vector with a device table: the slot's address
  uint32_t slot_size = 0;     // Vector: size of the table segment
  int home = -1;          // segment of its symbols and of references to it
  int contents = -1;      // segment its bytes go to
  uint32_t base = 0;      // offset of the section inside its segments
  bool needed = false;    // defines a symbol or is referenced
};

struct Importer {
  const ElfObject& obj;
  const ImportKnowledge& known;
  ObjModule mod;
  std::vector<SecPlan> plan;
  std::vector<int> sym_record;  // ELF symbol index -> symbol record, or -1
  int func_lit_segment = -1;
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> func_lit_entries;  // (target, init) -> offset
  std::vector<ObjReloc> func_lit_relocs;
  std::vector<uint8_t> func_lit_bytes;

  Importer(const ElfObject& o, const ImportKnowledge& k) : obj(o), known(k) {}
};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

[[noreturn]] void fail(const Importer& im, const std::string& what) {
  throw ImportError(im.obj.path + ": " + what);
}

std::string place(const Importer& im, uint32_t section, uint32_t offset) {
  return "section " + im.obj.sections[section].name + " offset " + hex(offset);
}

void warn(Importer& im, const std::string& what) { im.mod.warnings.push_back(im.obj.path + ": " + what); }

bool has_prefix(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// ".text" and ".text.anything", but not ".textual".
bool is_family(const std::string& name, const std::string& family) {
  return name == family || has_prefix(name, family + ".");
}

uint16_t rd16(const std::vector<uint8_t>& b, uint32_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void wr16(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// ---------------------------------------------------------------------------
// Sections

// The vector number N of a section __interrupt_vector_N, or -1 when the
// suffix is not a number of at most `digits` digits.
int vector_number(const std::string& name, size_t digits) {
  std::string d = name.substr(19);
  bool number = !d.empty() && d.size() <= digits &&
                std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  return number ? std::stoi(d) : -1;
}

// Without a device table, N is the slot of the 16-word table at 0xFFE0.
void plan_legacy_vector(Importer& im, SecPlan& p, const std::string& n) {
  int slot = VECTOR_RESET;
  if (n != "__reset_vector") {
    slot = vector_number(n, 2);
    if (slot < 0 || slot >= VECTOR_RESET)
      fail(im, "section " + n + ": interrupt vectors 0 to 14 sit at 0xFFE0 to 0xFFFC; "
               "vector 15, the reset vector, belongs to the start-up code");
  }
  auto owner = im.known.vector_owner.find(slot);
  if (owner != im.known.vector_owner.end() && owner->second != im.obj.path)
    fail(im, "interrupt vector " + std::to_string(slot) + " is also set by " + owner->second);
  p.kind = SecKind::Vector;
  p.area = "vector";
  p.flags = AF_ABS | AF_OVR;
  p.vector = slot;
  p.slot_size = VECTOR_TABLE_SIZE;
  p.base = static_cast<uint32_t>(2 * slot);
}

// With a device table (the msp430mcu headers' numbering), N is the byte
// offset of the slot from the table start: PORT1_VECTOR is 4 on a part whose
// table starts at 0xFFE0, so its handler's address goes to 0xFFE4.  The
// table's top 32 bytes are the area "vector" that crt430 also writes the
// reset vector into; slots below 0xFFE0 (the larger tables of the F5xx
// parts) go to the area "vectors" at the table start.  Each handler also
// defines the absolute symbol __vector_slot_<address>, so two objects setting one slot are a
// multiple definition for the linker even when they were imported apart.
void plan_device_vector(Importer& im, SecPlan& p, const std::string& n) {
  uint32_t table = im.known.vector_table;
  uint32_t size = 0x10000 - table;
  int number = vector_number(n, 5);
  if (number < 0 || number % 2 != 0 || static_cast<uint32_t>(number) + 2 >= size)
    fail(im, "section " + n + ": the device's vector table holds " + std::to_string(size / 2) + " slots at " +
             hex(table) + " to 0xfffe; a handler's number is the even byte offset of its slot, 0 to " +
             std::to_string(size - 4) + " (the last slot, the reset vector, belongs to the start-up code)");
  uint32_t address = table + static_cast<uint32_t>(number);
  auto owner = im.known.vector_owner.find(number);
  if (owner != im.known.vector_owner.end() && owner->second != im.obj.path)
    fail(im, "interrupt vector " + std::to_string(number) + " (" + hex(address) + ") is also set by " + owner->second);
  p.kind = SecKind::Vector;
  p.flags = AF_ABS | AF_OVR;
  p.vector = number;
  p.slot_address = address;
  if (address >= VECTOR_TABLE) {
    p.area = "vector";
    p.slot_size = VECTOR_TABLE_SIZE;
    p.base = address - VECTOR_TABLE;
  } else {
    p.area = "vectors";
    p.slot_size = VECTOR_TABLE - table;
    p.base = address - table;
  }
}

void classify_sections(Importer& im) {
  const auto& secs = im.obj.sections;
  im.plan.resize(secs.size());
  for (uint32_t i = 1; i < secs.size(); i++) {
    const ElfSection& s = secs[i];
    SecPlan& p = im.plan[i];
    if (!(s.flags & ELF_SHF_ALLOC)) continue;  // debug information, notes, attributes
    if (s.flags & ELF_SHF_TLS) fail(im, "thread-local section " + s.name + " is not supported");
    if (s.type != ELF_SHT_PROGBITS && s.type != ELF_SHT_NOBITS) {
      std::string why = s.type == ELF_SHT_INIT_ARRAY || s.type == ELF_SHT_PREINIT_ARRAY ||
                                s.type == ELF_SHT_FINI_ARRAY
                            ? " (constructors and destructors are not run by the start-up code)"
                            : "";
      fail(im, "section " + s.name + " has the unsupported type " + std::to_string(s.type) + why);
    }
    if (s.type == ELF_SHT_PROGBITS && s.size > 0xFFFF)
      fail(im, "section " + s.name + " is larger than the 64 KiB address space");
    if (s.type == ELF_SHT_NOBITS && s.size > 0xFFFF)
      fail(im, "section " + s.name + " is larger than the 64 KiB address space");
    bool nobits = s.type == ELF_SHT_NOBITS;
    const std::string& n = s.name;
    if (has_prefix(n, "__interrupt_vector_") || n == "__reset_vector") {
      if (nobits || s.size != 2)
        fail(im, "section " + n + " must hold exactly one 2-byte vector");
      if (im.known.vector_table != 0 && n != "__reset_vector")
        plan_device_vector(im, p, n);
      else
        plan_legacy_vector(im, p, n);
    } else if (is_family(n, ".text") || n == "text") {
      if (nobits) fail(im, "section " + n + " has no contents");
      p.kind = SecKind::Text;
      p.area = "text";
    } else if (is_family(n, ".rodata") || n == "lit") {
      if (nobits) fail(im, "section " + n + " has no contents");
      p.kind = SecKind::Lit;
      p.area = "lit";
    } else if (is_family(n, ".bss") || n == "bss") {
      if (!nobits && s.size > 0)
        fail(im, "section " + n + " has contents, but RAM gets no initial values outside .data");
      p.kind = SecKind::Bss;
      p.area = "bss";
      p.flags = AF_RAM;
    } else if (is_family(n, ".data")) {
      p.kind = nobits ? SecKind::Bss : SecKind::Data;
      p.area = nobits ? "bss" : "data";
      p.flags = AF_RAM;
    } else {
      if (!import_valid_name(n))
        fail(im, "section name '" + n + "' cannot be an area name (letters, digits, '_', '.', '$')");
      p.kind = SecKind::Other;
      p.area = n;
      if (n == "vector") {
        p.flags = AF_ABS | AF_OVR;
        if (s.size > VECTOR_TABLE_SIZE) fail(im, "section vector is larger than the vector table");
      } else if (n == "data" || nobits) {
        if (!nobits && s.size > 0)
          fail(im, "section " + n + " has contents, but RAM gets no initial values outside .data");
        p.flags = AF_RAM;
      } else if ((s.flags & ELF_SHF_WRITE) && s.size > 0) {
        fail(im, "section " + n + " is writable and has contents: name it .data.* so that the "
                 "start-up code copies it to RAM");
      }
    }
    if (p.kind != SecKind::Text && p.kind != SecKind::Vector && s.align > 2)
      warn(im, "section " + n + " asks for " + std::to_string(s.align) +
                   "-byte alignment; norvel keeps 2-byte alignment only");
  }
}

// Which sections are worth a segment: those with bytes, or that a symbol or
// relocation names.
void mark_needed(Importer& im) {
  const auto& secs = im.obj.sections;
  for (uint32_t i = 1; i < secs.size(); i++)
    if (im.plan[i].kind != SecKind::Skip && secs[i].size > 0) im.plan[i].needed = true;
  for (size_t k = 1; k < im.obj.symbols.size(); k++) {
    const ElfSymbol& s = im.obj.symbols[k];
    if (s.shndx == ELF_SHN_UNDEF || s.shndx >= ELF_SHN_LORESERVE) continue;
    if (s.type == ELF_STT_SECTION || s.type == ELF_STT_FILE) continue;
    if (im.plan[s.shndx].kind != SecKind::Skip) im.plan[s.shndx].needed = true;
  }
  for (uint32_t i = 1; i < secs.size(); i++) {
    if (im.plan[i].kind == SecKind::Skip) continue;
    for (const ElfReloc& r : im.obj.relocs[i]) {
      const ElfSymbol& s = im.obj.symbols[r.symbol];
      if (s.shndx != ELF_SHN_UNDEF && s.shndx < ELF_SHN_LORESERVE && im.plan[s.shndx].kind != SecKind::Skip)
        im.plan[s.shndx].needed = true;
    }
  }
}

ObjSegment& new_segment(Importer& im, const std::string& area, uint8_t flags, uint32_t size,
                        const std::string& origin) {
  ObjSegment seg;
  seg.area = area;
  seg.origin = origin;
  seg.flags = flags;
  seg.size = (size + 1) & ~1u;
  im.mod.segments.push_back(seg);
  return im.mod.segments.back();
}

void create_segments(Importer& im) {
  const auto& secs = im.obj.sections;
  for (uint32_t i = 1; i < secs.size(); i++) {
    SecPlan& p = im.plan[i];
    if (p.kind == SecKind::Skip || !p.needed) continue;
    const ElfSection& s = secs[i];
    bool nobits = s.type == ELF_SHT_NOBITS;
    if (p.kind == SecKind::Data) {
      // The ROM image and its RAM home: equal sizes, the same order in every
      // module, so that one block copy at start-up moves every byte home.
      p.contents = static_cast<int>(im.mod.segments.size());
      ObjSegment& rom = new_segment(im, "idata", 0, s.size, s.name);
      rom.bytes.assign(rom.size, 0);
      std::copy_n(elf_section_data(im.obj, i), s.size, rom.bytes.begin());
      rom.data_end = s.size;  // the padding byte, if any, is not written
      p.home = static_cast<int>(im.mod.segments.size());
      new_segment(im, "data", AF_RAM, s.size, s.name);
      continue;
    }
    p.home = p.contents = static_cast<int>(im.mod.segments.size());
    uint32_t size = p.kind == SecKind::Vector ? p.slot_size : s.size;
    ObjSegment& seg = new_segment(im, p.area, p.flags, size, s.name);
    if (!nobits) {
      seg.bytes.assign(seg.size, 0);
      std::copy_n(elf_section_data(im.obj, i), s.size, seg.bytes.begin() + p.base);
      seg.data_begin = p.base;
      seg.data_end = p.kind == SecKind::Vector ? p.base + 2 : s.size;
    }
    if (p.kind == SecKind::Vector || p.area == "vector") {
      // The high end is given: without it a range ends at the flash end,
      // which lies below the table.
      std::string directive = p.area == "vectors" ? "!b vectors:" + hex(im.known.vector_table) + ".0xffdf" : VECTOR_DIRECTIVE;
      if (std::find(im.mod.directives.begin(), im.mod.directives.end(), directive) == im.mod.directives.end())
        im.mod.directives.push_back(directive);
    }
  }
}

// ---------------------------------------------------------------------------
// Symbols

bool is_global(const ElfSymbol& s) { return s.bind == ELF_STB_GLOBAL || s.bind == ELF_STB_WEAK; }

void check_symbol_kind(Importer& im, const ElfSymbol& s) {
  if (s.shndx == ELF_SHN_COMMON || s.type == ELF_STT_COMMON)
    fail(im, "common symbol '" + s.name + "' is not supported (compile with -fno-common)");
  if (s.type == ELF_STT_TLS) fail(im, "thread-local symbol '" + s.name + "' is not supported");
  if (s.type == ELF_STT_GNU_IFUNC) fail(im, "indirect function '" + s.name + "' is not supported");
  if (s.type > ELF_STT_TLS) fail(im, "symbol '" + s.name + "' has the unsupported type " + std::to_string(s.type));
  if (s.bind > ELF_STB_WEAK) fail(im, "symbol '" + s.name + "' has the unsupported binding " + std::to_string(s.bind));
}

void create_symbols(Importer& im) {
  const auto& syms = im.obj.symbols;
  im.sym_record.assign(syms.size(), -1);
  struct Pending {
    int group;
    uint32_t segment;
    size_t elf;
    ObjSymbol rec;
  };
  std::vector<Pending> pending;
  std::set<std::string> seen;
  for (size_t k = 1; k < syms.size(); k++) {
    const ElfSymbol& s = syms[k];
    check_symbol_kind(im, s);
    if (!is_global(s)) continue;
    if (s.type == ELF_STT_SECTION || s.type == ELF_STT_FILE) continue;
    if (!import_valid_name(s.name))
      fail(im, "symbol name '" + s.name + "' cannot be written as a norvel symbol "
               "(letters, digits, '_', '.', '$'; at most 128 characters)");
    if (!seen.insert(s.name).second) fail(im, "symbol '" + s.name + "' appears twice in the symbol table");
    ObjSymbol rec;
    rec.name = s.name;
    int group = 0;
    if (s.shndx == ELF_SHN_UNDEF) {
      rec.kind = SymKind::Ref;
      group = 2;
      if (s.bind == ELF_STB_WEAK && !im.known.strong_definitions.count(s.name) &&
          !im.known.weak_definer.count(s.name)) {
        auto owner = im.known.weak_zero_owner.find(s.name);
        if (owner != im.known.weak_zero_owner.end() && owner->second == im.obj.path) {
          warn(im, "weak reference '" + s.name + "' is defined by none of the objects imported together; it is 0");
          rec.kind = SymKind::Abs;
          rec.value = 0;
          group = 1;
        }
      }
    } else if (s.shndx == ELF_SHN_ABS) {
      rec.kind = SymKind::Abs;
      rec.value = s.value;
      group = 1;
    } else if (s.shndx >= ELF_SHN_LORESERVE) {
      // Processor- and environment-specific section indexes name no
      // section of the file.
      fail(im, "symbol '" + s.name + "' is defined in the reserved section index " +
                   std::to_string(s.shndx));
    } else {
      const SecPlan& p = im.plan[s.shndx];
      if (p.kind == SecKind::Skip)
        fail(im, "symbol '" + s.name + "' is defined in section " + im.obj.sections[s.shndx].name +
                     ", which is not loaded");
      rec.kind = SymKind::Def;
      rec.segment = static_cast<uint32_t>(p.home);
      rec.value = s.value + p.base;
      if (s.bind == ELF_STB_WEAK) {
        // A strong definition, or an earlier weak one, wins: this object's
        // own references then go to that one, as in an ELF link.
        auto definer = im.known.weak_definer.find(s.name);
        if (im.known.strong_definitions.count(s.name) ||
            (definer != im.known.weak_definer.end() && definer->second != im.obj.path)) {
          rec = ObjSymbol{};
          rec.name = s.name;
          rec.kind = SymKind::Ref;
          group = 2;
        }
      }
    }
    pending.push_back({group, rec.segment, k, rec});
  }
  for (uint32_t i = 1; i < im.plan.size(); i++) {
    const SecPlan& p = im.plan[i];
    if (p.kind != SecKind::Vector || p.slot_address == 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, "__vector_slot_%04X", p.slot_address);
    if (!seen.insert(name).second) fail(im, std::string("symbol '") + name + "' is defined by the object itself");
    // An absolute definition: a Def inside the absolute overlay area would
    // move the address the map shows for the area to the symbol's offset.
    ObjSymbol rec;
    rec.name = name;
    rec.kind = SymKind::Abs;
    rec.value = p.slot_address;
    pending.push_back({1, 0, SIZE_MAX, rec});
  }
  // Definitions follow the area record of their segment, so the records are
  // grouped by segment; absolute definitions and references come last.
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.group == 0 && a.segment < b.segment;
  });
  for (const Pending& p : pending) {
    if (p.elf != SIZE_MAX) im.sym_record[p.elf] = static_cast<int>(im.mod.symbols.size());
    im.mod.symbols.push_back(p.rec);
  }
}

// ---------------------------------------------------------------------------
// Relocations

// The instruction layout of a text section: for every byte offset that starts
// a source extension word of an immediate operand, the opcode's offset.
struct CodeLayout {
  std::vector<int32_t> insn_of;   // byte -> start of the instruction it belongs to
  std::vector<uint8_t> imm_src;   // byte -> 1 when an immediate source word starts here
};

// The same length rules as the compressor's decoder, so that both agree on
// where instructions start.
uint32_t insn_length(uint16_t w, bool& imm_src) {
  imm_src = false;
  auto src_ext = [](unsigned as, unsigned reg) {
    return (as == 1 && reg != 3) || (as == 3 && reg == 0);
  };
  if (w >= 0x4000) {
    unsigned as = (w >> 4) & 3, sreg = (w >> 8) & 0xf, ad = (w >> 7) & 1;
    uint32_t len = 2;
    if (src_ext(as, sreg)) len += 2;
    imm_src = as == 3 && sreg == 0;
    if (ad) len += 2;
    return len;
  }
  if (w >= 0x2000) return 2;
  if (w >= 0x1000) {
    unsigned sel = (w >> 7) & 7;
    if (sel == 7) return 2;
    unsigned as = (w >> 4) & 3, reg = w & 0xf;
    imm_src = as == 3 && reg == 0;
    return src_ext(as, reg) ? 4 : 2;
  }
  return 2;
}

CodeLayout decode_layout(const std::vector<uint8_t>& bytes, uint32_t begin, uint32_t end) {
  CodeLayout c;
  c.insn_of.assign(bytes.size(), -1);
  c.imm_src.assign(bytes.size(), 0);
  uint32_t at = begin;
  while (at + 1 < end) {
    bool imm = false;
    uint32_t len = insn_length(rd16(bytes, at), imm);
    for (uint32_t k = at; k < at + len && k < end; k++) c.insn_of[k] = static_cast<int32_t>(at);
    if (imm && at + 3 < end) c.imm_src[at + 2] = 1;
    at += len;
  }
  return c;
}

// Where a relocation points: a global symbol record, or a segment of this
// module plus an offset, or (for local absolute symbols) a plain number.
struct Target {
  enum { Symbol, Segment, Constant } form = Symbol;
  uint32_t ref = 0;
  int64_t offset = 0;       // added to the addend: label offset, or the constant
  bool text_code = false;   // a code address in the text area
  std::string name;         // for messages
};

Target resolve_target(Importer& im, const ElfReloc& r, uint32_t section, uint32_t offset) {
  const ElfSymbol& s = im.obj.symbols[r.symbol];
  Target t;
  t.name = s.name.empty() && s.shndx < im.obj.sections.size() ? im.obj.sections[s.shndx].name : s.name;
  if (s.shndx == ELF_SHN_COMMON)
    fail(im, "relocation against common symbol '" + s.name + "' at " + place(im, section, offset));
  if (im.sym_record[r.symbol] >= 0) {
    t.form = Target::Symbol;
    t.ref = static_cast<uint32_t>(im.sym_record[r.symbol]);
    if (s.shndx == ELF_SHN_UNDEF) {
      t.text_code = im.known.text_functions.count(s.name) > 0;
    } else if (s.shndx < ELF_SHN_LORESERVE) {
      t.text_code = im.plan[s.shndx].kind == SecKind::Text;
    }
    return t;
  }
  if (r.symbol == 0 || s.shndx == ELF_SHN_UNDEF)
    fail(im, "relocation at " + place(im, section, offset) + " names an undefined local symbol");
  if (s.shndx == ELF_SHN_ABS) {
    t.form = Target::Constant;
    t.offset = s.value;
    return t;
  }
  if (s.shndx >= ELF_SHN_LORESERVE)
    fail(im, "relocation at " + place(im, section, offset) + " names a symbol of an unsupported kind");
  const SecPlan& p = im.plan[s.shndx];
  if (p.kind == SecKind::Skip)
    fail(im, "relocation at " + place(im, section, offset) + " refers to section " +
                 im.obj.sections[s.shndx].name + ", which is not loaded");
  t.form = Target::Segment;
  t.ref = static_cast<uint32_t>(p.home);
  t.offset = (s.type == ELF_STT_SECTION ? 0 : int64_t(s.value)) + p.base;
  t.text_code = p.kind == SecKind::Text;
  // Messages name the label at the address, when the object has one.
  int64_t at = (s.type == ELF_STT_SECTION ? 0 : int64_t(s.value)) + r.addend;
  t.name = im.obj.sections[s.shndx].name + "+" + hex(static_cast<uint32_t>(at));
  for (const ElfSymbol& label : im.obj.symbols)
    if (label.shndx == s.shndx && label.type != ELF_STT_SECTION && label.type != ELF_STT_FILE &&
        !label.name.empty() && int64_t(label.value) == at) {
      t.name = label.name;
      break;
    }
  return t;
}

// The function-literal entry holding `t` + `init`, made on first use.
uint32_t func_lit_entry(Importer& im, const Target& t, uint32_t init) {
  uint64_t key = (uint64_t(t.form) << 32) | t.ref;
  auto found = im.func_lit_entries.find({key, init & 0xffff});
  if (found != im.func_lit_entries.end()) return found->second;
  uint32_t at = static_cast<uint32_t>(im.func_lit_bytes.size());
  im.func_lit_bytes.push_back(static_cast<uint8_t>(init));
  im.func_lit_bytes.push_back(static_cast<uint8_t>(init >> 8));
  ObjReloc r;
  r.offset = at;
  r.kind = FieldKind::Word;
  r.to_symbol = t.form == Target::Symbol;
  r.ref = t.ref;
  im.func_lit_relocs.push_back(r);
  im.func_lit_entries[{key, init & 0xffff}] = at;
  return at;
}

uint32_t func_lit_segment(Importer& im) {
  if (im.func_lit_segment < 0) {
    im.func_lit_segment = static_cast<int>(im.mod.segments.size());
    new_segment(im, "func_lit", 0, 0, "");
  }
  return static_cast<uint32_t>(im.func_lit_segment);
}

// A read-only section whose every word is the address of code in the text
// area: a jump table or a const table of function pointers.  Such a section
// can live in the function-literal area, whose words the compressor
// re-targets.
bool is_code_address_table(Importer& im, uint32_t section) {
  const ElfSection& s = im.obj.sections[section];
  const auto& rs = im.obj.relocs[section];
  if (s.size == 0 || s.size % 2 != 0 || rs.size() != s.size / 2) return false;
  std::vector<uint8_t> covered(s.size / 2, 0);
  for (const ElfReloc& r : rs) {
    if (r.type != R_MSP430_16 && r.type != R_MSP430_16_BYTE) return false;
    if (r.offset % 2 != 0 || r.offset >= s.size || covered[r.offset / 2]) return false;
    covered[r.offset / 2] = 1;
    const ElfSymbol& sym = im.obj.symbols[r.symbol];
    bool code = false;
    if (sym.shndx == ELF_SHN_UNDEF)
      code = im.known.text_functions.count(sym.name) > 0;
    else if (sym.shndx < ELF_SHN_LORESERVE)
      code = im.plan[sym.shndx].kind == SecKind::Text;
    if (!code) return false;
  }
  return true;
}

void add_field(ObjSegment& seg, uint32_t offset, FieldKind kind, const Target& t, uint16_t byte_addend = 0) {
  ObjReloc r;
  r.offset = offset;
  r.kind = kind;
  r.to_symbol = t.form == Target::Symbol;
  r.ref = t.ref;
  r.byte_addend = byte_addend;
  seg.relocs.push_back(r);
}

void apply_relocations(Importer& im) {
  const auto& secs = im.obj.sections;
  for (uint32_t i = 1; i < secs.size(); i++) {
    const SecPlan& p = im.plan[i];
    const auto& rs = im.obj.relocs[i];
    if (p.kind == SecKind::Skip || rs.empty()) continue;
    const ElfSection& s = secs[i];
    if (s.type == ELF_SHT_NOBITS) fail(im, "section " + s.name + " has relocations but no contents");
    ObjSegment& seg = im.mod.segments[p.contents];
    CodeLayout code;
    if (p.kind == SecKind::Text) code = decode_layout(seg.bytes, 0, s.size);
    std::vector<uint8_t> claimed(s.size, 0);

    for (const ElfReloc& r : rs) {
      if (r.type == R_MSP430_NONE) continue;
      const char* rname = elf_reloc_name(r.type);
      uint32_t width = 0;
      switch (r.type) {
        case R_MSP430_8: width = 1; break;
        case R_MSP430_16:
        case R_MSP430_16_BYTE:
        case R_MSP430_16_PCREL:
        case R_MSP430_16_PCREL_BYTE:
        case R_MSP430_10_PCREL: width = 2; break;
        case R_MSP430_32: width = 4; break;
        default:
          fail(im, "unsupported relocation " + (rname ? std::string(rname) : "type " + std::to_string(r.type)) +
                       " at " + place(im, i, r.offset));
      }
      if (r.offset >= s.size || width > s.size - r.offset)
        fail(im, std::string(rname) + " at " + place(im, i, r.offset) + " lies outside the section");
      for (uint32_t k = r.offset; k < r.offset + width; k++) {
        if (claimed[k]) fail(im, "overlapping relocations at " + place(im, i, r.offset));
        claimed[k] = 1;
      }
      Target t = resolve_target(im, r, i, r.offset);
      uint32_t at = r.offset + p.base;  // inside the contents segment
      int64_t base = t.offset + r.addend;
      const std::string where = place(im, i, r.offset);

      if (r.type == R_MSP430_10_PCREL) {
        uint16_t ins = rd16(seg.bytes, at);
        if (ins < 0x2000 || ins >= 0x4000)
          fail(im, "R_MSP430_10_PCREL at " + where + " is not on a jump instruction");
        if (t.form == Target::Constant)
          fail(im, "jump at " + where + " to an absolute address cannot be relocated");
        int64_t init = base + 2;
        if (init < -512 || init > 511)
          fail(im, "jump at " + where + " to '" + t.name + "' needs an addend of " + std::to_string(init) +
                       ", beyond the 10-bit field (-512 to 511)");
        wr16(seg.bytes, at, (ins & 0xFC00u) | (static_cast<uint32_t>(init) & 0x3FFu));
        add_field(seg, at, FieldKind::Jump10, t);
        continue;
      }
      if (r.type == R_MSP430_16_PCREL || r.type == R_MSP430_16_PCREL_BYTE) {
        if (t.form == Target::Constant)
          fail(im, std::string(rname) + " at " + where + " to an absolute address cannot be relocated");
        wr16(seg.bytes, at, static_cast<uint32_t>(base + 2));
        add_field(seg, at, FieldKind::PcWord, t);
        continue;
      }
      if (r.type == R_MSP430_8) {
        if (t.form == Target::Constant) {
          if (base < -128 || base > 255)
            fail(im, "value " + std::to_string(base) + " does not fit the byte at " + where);
          seg.bytes[at] = static_cast<uint8_t>(base);
          continue;
        }
        seg.bytes[at] = static_cast<uint8_t>(base);
        add_field(seg, at, FieldKind::Byte, t, static_cast<uint16_t>(base));
        continue;
      }
      if (r.type == R_MSP430_32) {
        // A 16-bit address space: the upper half of an address is 0.
        if (base <= -0x10000 || base >= 0x10000)
          fail(im, "R_MSP430_32 at " + where + " has the addend " + std::to_string(base) +
                       ", beyond the 16-bit address space");
        if (t.form == Target::Constant) {
          wr16(seg.bytes, at, static_cast<uint32_t>(base));
          wr16(seg.bytes, at + 2, static_cast<uint32_t>(base >> 16));
          continue;
        }
        wr16(seg.bytes, at, static_cast<uint32_t>(base));
        wr16(seg.bytes, at + 2, 0);
        add_field(seg, at, FieldKind::Word, t);
        continue;
      }

      // 16-bit absolute.
      if (t.form == Target::Constant) {
        wr16(seg.bytes, at, static_cast<uint32_t>(base));
        continue;
      }
      uint32_t init = static_cast<uint32_t>(base) & 0xffff;
      if (p.kind == SecKind::Text) {
        int32_t insn = code.insn_of[at];
        bool imm = code.imm_src[at] && insn >= 0 && static_cast<uint32_t>(insn) + 2 == at;
        uint16_t w = insn >= 0 ? rd16(seg.bytes, static_cast<uint32_t>(insn)) : 0;
        bool is_call = imm && w >= 0x1000 && w < 0x2000 && ((w >> 7) & 7) == 5;
        bool is_branch = imm && w >= 0x4000 && (w >> 12) == 4 && (w & 0x8f) == 0;  // mov #x, PC
        if (t.text_code && imm && !is_call && !is_branch && !im.known.keep_immediates) {
          // "#f" becomes "&entry": source register 2 in indexed mode is the
          // absolute mode, and the instruction keeps its length.
          uint16_t nw = w >= 0x4000 ? static_cast<uint16_t>((w & ~0x0F30u) | 0x0210u)
                                    : static_cast<uint16_t>((w & ~0x003Fu) | 0x0012u);
          wr16(seg.bytes, static_cast<uint32_t>(insn), nw);
          uint32_t entry = func_lit_entry(im, t, init);
          Target lit;
          lit.form = Target::Segment;
          lit.ref = func_lit_segment(im);
          wr16(seg.bytes, at, entry);
          add_field(seg, at, FieldKind::Word, lit);
          continue;
        }
        // Any other code address (an immediate kept with -i, a data operand)
        // stays as it is: the linker remembers the field and the compressor
        // makes it follow the code.
        wr16(seg.bytes, at, init);
        add_field(seg, at, FieldKind::Word, t);
        continue;
      }
      wr16(seg.bytes, at, init);
      add_field(seg, at, FieldKind::Word, t);
      if (p.kind == SecKind::Vector) {
        if (!t.text_code)
          warn(im, "interrupt vector " + std::to_string(p.vector) + " holds '" + t.name +
                       "', which is not known to be in the text area");
        continue;
      }
    }
    std::sort(seg.relocs.begin(), seg.relocs.end(),
              [](const ObjReloc& a, const ObjReloc& b) { return a.offset < b.offset; });
  }
}

void finish_func_lit(Importer& im) {
  if (im.func_lit_segment < 0) return;
  ObjSegment& seg = im.mod.segments[im.func_lit_segment];
  seg.bytes = im.func_lit_bytes;
  seg.size = static_cast<uint32_t>(seg.bytes.size());
  seg.data_begin = 0;
  seg.data_end = seg.size;
  seg.relocs = im.func_lit_relocs;
}

// ---------------------------------------------------------------------------
// Interrupt-only places

// The intrinsics __bis/bic_status_register_on_exit change the status word an
// interrupt saved, which only an interrupt handler's frame holds; each use
// leaves the address of its place in the section .norvel.on_exit.  Every
// such place must lie inside a function that an interrupt vector of the same
// object names.
void check_on_exit_places(Importer& im) {
  const auto& secs = im.obj.sections;
  // (section, offset) of a relocation's target, for section-relative forms.
  auto target_of = [&](const ElfReloc& r) -> std::pair<uint32_t, int64_t> {
    const ElfSymbol& s = im.obj.symbols[r.symbol];
    if (s.shndx == ELF_SHN_UNDEF || s.shndx >= ELF_SHN_LORESERVE) return {0, 0};
    int64_t base = s.type == ELF_STT_SECTION ? 0 : int64_t(s.value);
    return {s.shndx, base + r.addend};
  };
  std::set<std::pair<uint32_t, int64_t>> handlers;
  for (uint32_t i = 1; i < secs.size(); i++)
    if (has_prefix(secs[i].name, "__interrupt_vector_"))
      for (const ElfReloc& r : im.obj.relocs[i]) handlers.insert(target_of(r));
  for (uint32_t i = 1; i < secs.size(); i++) {
    if (secs[i].name != ".norvel.on_exit") continue;
    for (const ElfReloc& r : im.obj.relocs[i]) {
      auto [section, offset] = target_of(r);
      const ElfSymbol* in = nullptr;
      for (const ElfSymbol& f : im.obj.symbols)
        if (f.type == ELF_STT_FUNC && f.shndx == section && f.value <= offset && offset < int64_t(f.value) + f.size)
          in = &f;
      std::string where = section && section < secs.size() ? place(im, section, static_cast<uint32_t>(offset)) : "an unknown place";
      if (!in)
        fail(im, "__bis/__bic_status_register_on_exit at " + where + " lies in no function");
      if (!handlers.count({section, in->value}))
        fail(im, "__bis/__bic_status_register_on_exit used in '" + in->name + "' (" + where +
                     "), which is not an interrupt handler: only a handler has a saved status word to change");
    }
  }
}

}  // namespace

bool import_valid_name(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  auto is_name = [](char c) {
    return c == '$' || c == '.' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (!is_name(name[0])) return false;
  for (char c : name)
    if (!is_name(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string import_module_name(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  size_t dot = base.find('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string out;
  for (char c : base) {
    bool ok = c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "m" + out;
  if (out.size() > 128) out.resize(128);
  return out;
}

void import_learn(const ElfObject& obj, ImportKnowledge& known) {
  for (const ElfSection& s : obj.sections) {
    if (!(s.flags & ELF_SHF_ALLOC) || !has_prefix(s.name, "__interrupt_vector_")) continue;
    int number = vector_number(s.name, known.vector_table ? 5 : 2);
    if (number >= 0) known.vector_owner.emplace(number, obj.path);
  }
  for (size_t k = 1; k < obj.symbols.size(); k++) {
    const ElfSymbol& s = obj.symbols[k];
    if (!is_global(s)) continue;
    if (s.shndx == ELF_SHN_UNDEF) {
      if (s.bind == ELF_STB_WEAK) known.weak_zero_owner.emplace(s.name, obj.path);
      continue;
    }
    if (s.bind == ELF_STB_WEAK)
      known.weak_definer.emplace(s.name, obj.path);
    else
      known.strong_definitions.insert(s.name);
    bool text = s.shndx < ELF_SHN_LORESERVE && s.shndx < obj.sections.size() &&
                (is_family(obj.sections[s.shndx].name, ".text") || obj.sections[s.shndx].name == "text");
    if (text) known.text_functions.insert(s.name);
  }
}

ObjModule import_object(const ElfObject& obj, const std::string& module_name, const ImportKnowledge& known_in) {
  // The object's own definitions are always known.
  ImportKnowledge known = known_in;
  import_learn(obj, known);
  Importer im(obj, known);
  im.mod.name = module_name;
  classify_sections(im);
  check_on_exit_places(im);
  for (uint32_t i = 1; i < obj.sections.size(); i++)
    if (im.plan[i].kind == SecKind::Lit && is_code_address_table(im, i)) {
      im.plan[i].area = "func_lit";
    }
  mark_needed(im);
  create_segments(im);
  create_symbols(im);
  // The function-literal segment may be added while the relocations hold a
  // reference into the segment table.
  im.mod.segments.reserve(im.mod.segments.size() + 1);
  apply_relocations(im);
  finish_func_lit(im);
  // Source lines go with the text segments they describe.
  std::vector<bool> text(obj.sections.size(), false);
  for (uint32_t i = 1; i < obj.sections.size(); i++)
    text[i] = im.plan[i].kind == SecKind::Text && im.plan[i].contents >= 0 && im.plan[i].base == 0;
  LineRecords lines = dwarf_line_records(obj, text);
  for (auto& [sec, records] : lines.by_section) im.mod.segments[im.plan[sec].contents].debug = std::move(records);
  for (std::string& w : lines.warnings) im.mod.warnings.push_back(std::move(w));
  return std::move(im.mod);
}

// ---------------------------------------------------------------------------
// Writing
//
// The records use hexadecimal fields with the low byte first ("XL").  A text
// record carries at most 14 values after its address; a relocated field is
// never split between two records, and a byte field takes two values (the
// byte and a 0 high half that the linker drops).

namespace {

void append(std::string& out, const char* fmt, unsigned a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, a);
  out += buf;
}

void write_text_records(std::string& out, const ObjSegment& seg, uint32_t segment_index) {
  constexpr size_t MAX_VALUES = 14;
  size_t next_reloc = 0;
  uint32_t at = seg.data_begin;
  while (at < seg.data_end) {
    std::vector<unsigned> values;
    std::string items;
    uint32_t start = at;
    while (at < seg.data_end) {
      while (next_reloc < seg.relocs.size() && seg.relocs[next_reloc].offset < at) next_reloc++;
      const ObjReloc* r = next_reloc < seg.relocs.size() && seg.relocs[next_reloc].offset == at
                              ? &seg.relocs[next_reloc]
                              : nullptr;
      size_t need = r ? 2 : 1;
      if (values.size() + need > MAX_VALUES) break;
      unsigned index = static_cast<unsigned>(values.size() + 2);
      if (!r) {
        values.push_back(seg.bytes[at]);
        at += 1;
        continue;
      }
      unsigned mode = 0;
      switch (r->kind) {
        case FieldKind::Word: mode = 0x00; break;
        case FieldKind::PcWord: mode = 0x04; break;
        case FieldKind::Jump10: mode = 0x80; break;
        case FieldKind::Byte: mode = 0x09; break;
      }
      if (r->to_symbol) mode |= 0x02;
      if (r->kind == FieldKind::Byte) {
        values.push_back(r->byte_addend & 0xff);
        values.push_back(r->byte_addend >> 8);
        at += 1;
      } else {
        values.push_back(seg.bytes[at]);
        values.push_back(seg.bytes[at + 1]);
        at += 2;
      }
      append(items, " %02X", mode);
      append(items, " %02X", index);
      append(items, " %02X", r->ref & 0xff);
      append(items, " %02X", (r->ref >> 8) & 0xff);
      next_reloc++;
    }
    out += "T";
    append(out, " %02X", start & 0xff);
    append(out, " %02X", (start >> 8) & 0xff);
    for (unsigned v : values) append(out, " %02X", v);
    out += "\nR 00 00";
    append(out, " %02X", segment_index & 0xff);
    append(out, " %02X", (segment_index >> 8) & 0xff);
    out += items;
    out += "\n";
  }
}

}  // namespace

std::string import_write_module(const ObjModule& mod) {
  std::string out = "XL\n";
  append(out, "H %X areas", static_cast<unsigned>(mod.segments.size()));
  append(out, " %X global symbols\n", static_cast<unsigned>(mod.symbols.size()));
  out += "M " + mod.name + "\n";
  for (const std::string& d : mod.directives) out += d + "\n";
  size_t next_sym = 0;
  for (uint32_t i = 0; i < mod.segments.size(); i++) {
    const ObjSegment& seg = mod.segments[i];
    out += "A " + seg.area;
    append(out, " size %X", seg.size);
    append(out, " flags %X\n", seg.flags);
    // Where the segment came from, for people and for tools that compare
    // layouts; the reader skips comment lines.
    out += seg.origin.empty() ? "; function literals\n" : "; section " + seg.origin + "\n";
    while (next_sym < mod.symbols.size() && mod.symbols[next_sym].kind == SymKind::Def &&
           mod.symbols[next_sym].segment == i) {
      out += "S " + mod.symbols[next_sym].name;
      append(out, " Def%04X\n", mod.symbols[next_sym].value);
      next_sym++;
    }
    for (const std::string& d : seg.debug) out += d + "\n";
  }
  for (; next_sym < mod.symbols.size(); next_sym++) {
    const ObjSymbol& s = mod.symbols[next_sym];
    out += "S " + s.name;
    append(out, s.kind == SymKind::Abs ? " Equ%04X\n" : " Ref%04X\n", s.kind == SymKind::Abs ? s.value : 0);
  }
  for (uint32_t i = 0; i < mod.segments.size(); i++) write_text_records(out, mod.segments[i], i);
  return out;
}
