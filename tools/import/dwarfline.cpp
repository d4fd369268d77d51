// .debug_line to norvel debug records.
//
// clang's line table says, for every stretch of code, which file and line it
// came from.  norvel's debug records say it per function: a file record, a
// function record with the function's start, its lines, and an end record.
// For a function whose code all comes from its own file that is the same
// information.  Two things need care:
//
//   * Code inlined from another file (a header's static inline function)
//     sits inside a function but belongs to another file.  Each such run of
//     rows becomes an anonymous function "?" of that file, covering the run;
//     the row where the code returns to the function's own file is one of
//     the function's own lines, so nothing is lost.
//   * Rows of line 0 (code clang could not attribute) cannot be written:
//     line 0 ends a function in norvel's records.  They are left out, so that
//     code keeps the line before it.
//
// For the function add() of t.c, with the inlined t.h:2 at 8..0xE:
//
//   dbfile /src/t.c
//   dbfunc e add 0 fI
//   dbline FFFFFFFF 0        the function's block starts
//   dbline 4 0
//   dbline 5 4
//   dbline 3 6
//   dbline 6 E
//   dbline 0 14              the function ends at 0x14
//   dbfile /src/t.h
//   dbfunc s ? 8 fI
//   dbline 2 8
//   dbline 0 E
//
// Addresses are offsets in the section's segment.  The function type "fI"
// (a function returning int) is a placeholder: the line table does not say
// what a function returns.
//
// DWARF 2 to 4 leave the compilation directory out of the line table; it is
// taken from the compile unit's first entry in .debug_info (DW_AT_comp_dir,
// matched by DW_AT_stmt_list), so that file names are whole in every version.
//
// The reader checks every length, offset and index against the section
// before it uses it; a table it cannot follow is dropped whole with a
// warning, and the object is imported without its lines.
#include "dwarfline.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "import.h"

namespace {

struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum : uint32_t {
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_data16 = 0x1e,
  DW_FORM_string = 0x08,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_line_strp = 0x1f,
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
};

struct Reader {
  const uint8_t* data;
  uint32_t pos, end;
  uint8_t u8() {
    if (pos >= end) throw Bad("the line table ends early");
    return data[pos++];
  }
  uint32_t u16() {
    uint32_t v = u8();
    return v | (static_cast<uint32_t>(u8()) << 8);
  }
  uint32_t u32() {
    uint32_t v = u16();
    return v | (u16() << 16);
  }
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = u8();
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
      b = u8();
      if (shift < 64) v |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= -(int64_t{1} << shift);
    return v;
  }
  std::string str() {
    std::string s;
    for (uint8_t c; (c = u8()) != 0;) s += static_cast<char>(c);
    return s;
  }
  void skip(uint64_t n) {
    if (n > end - pos) throw Bad("the line table ends early");
    pos += static_cast<uint32_t>(n);
  }
};

struct Row {
  uint32_t offset = 0;
  uint32_t file = 0;  // index into Tables::files
  uint32_t line = 0;  // 0: no line from here on (the end of a sequence)
};

struct Tables {
  const ElfObject& obj;
  uint32_t section = 0;  // .debug_line
  std::map<uint32_t, const ElfReloc*> relocs;
  std::vector<std::string> files;  // full names, shared by all units
  std::map<uint32_t, std::vector<Row>> rows;  // per text section
  // DWARF 2 to 4: line table offset -> the compilation directory its unit
  // names (those versions leave directory 0 out of the line table).
  std::map<uint32_t, std::string> comp_dirs;
  uint32_t unplaced = 0;  // sequences whose start names no text section
};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// "a/./b" -> "a/b"; a name the record line could not hold has its control
// characters replaced.
std::string clean_path(std::string p) {
  for (char& c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  for (size_t at; (at = p.find("/./")) != std::string::npos;) p.erase(at, 2);
  while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
  return p;
}

std::string join(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A string at an offset of a string section.
std::string string_at(const Tables& t, uint32_t section, uint64_t offset) {
  const ElfObject& obj = t.obj;
  if (section == 0 || section >= obj.sections.size() || obj.sections[section].type == ELF_SHT_NOBITS)
    throw Bad("a file name points outside the string sections");
  const ElfSection& s = obj.sections[section];
  const uint8_t* d = elf_section_data(obj, section);
  if (offset >= s.size) throw Bad("a file name points past its string section");
  std::string out;
  for (uint64_t k = offset; k < s.size && d[k]; ++k) out += static_cast<char>(d[k]);
  return out;
}

uint32_t section_named(const ElfObject& obj, const char* name) {
  for (uint32_t i = 1; i < obj.sections.size(); ++i)
    if (obj.sections[i].name == name) return i;
  return 0;
}

// The value of a 4-byte string offset field: relocated against a section
// symbol (clang's objects) or, without a relocation, as written.
std::string read_strp(Tables& t, Reader& r, const char* section_name) {
  uint32_t at = r.pos;
  uint32_t raw = r.u32();
  auto rel = t.relocs.find(at);
  if (rel == t.relocs.end()) return string_at(t, section_named(t.obj, section_name), raw);
  const ElfReloc& x = *rel->second;
  if (x.type != R_MSP430_32) throw Bad("a file name has an unexpected relocation");
  const ElfSymbol& sym = t.obj.symbols[x.symbol];
  return string_at(t, sym.shndx, static_cast<uint64_t>(sym.value) + static_cast<uint64_t>(static_cast<int64_t>(x.addend)));
}

// ---- The compilation directory of DWARF 2 to 4 --------------------------
//
// Only the first entry of each unit in .debug_info is read, far enough to
// find DW_AT_stmt_list and DW_AT_comp_dir; whatever this reader cannot follow
// leaves that unit's file names relative, as the line table gives them.

enum : uint32_t { DW_AT_stmt_list = 0x10, DW_AT_comp_dir = 0x1b };

using RelocIndex = std::map<uint32_t, const ElfReloc*>;

// A 4-byte section offset: the symbol plus addend of its relocation (in
// `section` the symbol's section), or the raw value in the named section.
uint64_t offset_value(const Tables& t, const RelocIndex& relocs, uint32_t at, uint32_t raw, uint32_t* section) {
  auto rel = relocs.find(at);
  if (rel == relocs.end()) return raw;
  const ElfSymbol& sym = t.obj.symbols[rel->second->symbol];
  if (section) *section = sym.shndx;
  return static_cast<uint64_t>(static_cast<int64_t>(sym.value) + rel->second->addend);
}

void skip_form(Reader& r, uint64_t form, uint32_t version, uint32_t address_size, int depth = 0) {
  switch (form) {
    case 0x01: r.skip(address_size); break;                  // addr
    case 0x03: r.skip(r.u16()); break;                       // block2
    case 0x04: r.skip(r.u32()); break;                       // block4
    case 0x05: case 0x12: r.skip(2); break;                  // data2, ref2
    case 0x06: case 0x13: case 0x17: r.skip(4); break;       // data4, ref4, sec_offset
    case 0x07: case 0x14: case 0x20: r.skip(8); break;       // data8, ref8, ref_sig8
    case 0x08: r.str(); break;                               // string
    case 0x09: case 0x18: r.skip(r.uleb()); break;           // block, exprloc
    case 0x0a: r.skip(r.u8()); break;                        // block1
    case 0x0b: case 0x0c: case 0x11: r.skip(1); break;       // data1, flag, ref1
    case 0x0d: r.sleb(); break;                              // sdata
    case 0x0e: r.skip(4); break;                             // strp
    case 0x0f: case 0x15: r.uleb(); break;                   // udata, ref_udata
    case 0x10: r.skip(version <= 2 ? address_size : 4); break;  // ref_addr
    case 0x19: break;                                        // flag_present
    case 0x16:                                               // indirect
      if (depth > 4) throw Bad("a unit entry is damaged");
      skip_form(r, r.uleb(), version, address_size, depth + 1);
      break;
    default: throw Bad("a unit entry uses an unknown form");
  }
}

void read_comp_dirs(Tables& t) {
  const ElfObject& obj = t.obj;
  uint32_t info = section_named(obj, ".debug_info"), abbrev = section_named(obj, ".debug_abbrev");
  if (!info || !abbrev || obj.sections[info].type == ELF_SHT_NOBITS || obj.sections[abbrev].type == ELF_SHT_NOBITS)
    return;
  RelocIndex info_relocs;
  for (const ElfReloc& x : obj.relocs[info]) info_relocs.emplace(x.offset, &x);
  Reader all{elf_section_data(obj, info), 0, obj.sections[info].size};
  try {
    while (all.pos < all.end) {
      uint32_t length = all.u32();
      if (length >= 0xfffffff0u || length > all.end - all.pos) return;
      Reader r{all.data, all.pos, all.pos + length};
      all.pos += length;
      uint32_t version = r.u16();
      if (version < 2 || version > 4) continue;
      uint32_t at = r.pos;
      uint64_t abbrev_offset = offset_value(t, info_relocs, at, r.u32(), nullptr);
      uint32_t address_size = r.u8();
      uint64_t code = r.uleb();
      // The entry's description in .debug_abbrev.
      Reader a{elf_section_data(obj, abbrev), 0, obj.sections[abbrev].size};
      if (abbrev_offset >= a.end) continue;
      a.pos = static_cast<uint32_t>(abbrev_offset);
      std::vector<std::pair<uint64_t, uint64_t>> attrs;
      for (;;) {
        uint64_t c = a.uleb();
        if (c == 0) break;
        a.uleb();  // tag
        a.u8();    // children
        std::vector<std::pair<uint64_t, uint64_t>> these;
        for (;;) {
          uint64_t name = a.uleb(), form = a.uleb();
          if (name == 0 && form == 0) break;
          these.emplace_back(name, form);
        }
        if (c == code) {
          attrs = std::move(these);
          break;
        }
      }
      std::string dir;
      int64_t stmt_list = -1;
      for (auto [name, form] : attrs) {
        uint32_t field = r.pos;
        if (name == DW_AT_comp_dir && form == DW_FORM_string) {
          dir = r.str();
        } else if (name == DW_AT_comp_dir && form == DW_FORM_strp) {
          uint32_t sec = section_named(obj, ".debug_str");
          uint64_t off = offset_value(t, info_relocs, field, r.u32(), &sec);
          dir = string_at(t, sec, off);
        } else if (name == DW_AT_stmt_list && (form == 0x06 || form == 0x17)) {
          stmt_list = static_cast<int64_t>(offset_value(t, info_relocs, field, r.u32(), nullptr));
        } else {
          skip_form(r, form, version, address_size);
        }
      }
      if (stmt_list >= 0 && !dir.empty()) t.comp_dirs[static_cast<uint32_t>(stmt_list)] = clean_path(dir);
    }
  } catch (const Bad&) {
    // Units not followed keep relative names.
  }
}

// One entry value of a DWARF 5 directory or file table.
struct Value {
  std::string text;
  uint64_t number = 0;
};

Value read_form(Tables& t, Reader& r, uint64_t form) {
  Value v;
  switch (form) {
    case DW_FORM_string: v.text = r.str(); break;
    case DW_FORM_line_strp: v.text = read_strp(t, r, ".debug_line_str"); break;
    case DW_FORM_strp: v.text = read_strp(t, r, ".debug_str"); break;
    case DW_FORM_udata: v.number = r.uleb(); break;
    case DW_FORM_data1: v.number = r.u8(); break;
    case DW_FORM_data2: v.number = r.u16(); break;
    case DW_FORM_data4: v.number = r.u32(); break;
    case DW_FORM_data8: r.skip(8); break;
    case DW_FORM_data16: r.skip(16); break;
    case DW_FORM_block: r.skip(r.uleb()); break;
    case DW_FORM_block1: r.skip(r.u8()); break;
    default: throw Bad("the line table uses the unsupported form " + hex(static_cast<uint32_t>(form)));
  }
  return v;
}

// DWARF 5: a format description, then entries of (path, directory index).
std::vector<std::pair<std::string, uint64_t>> read_entries(Tables& t, Reader& r) {
  uint8_t nformats = r.u8();
  std::vector<std::pair<uint64_t, uint64_t>> format;
  for (uint8_t k = 0; k < nformats; ++k) {
    uint64_t type = r.uleb();
    format.emplace_back(type, r.uleb());
  }
  uint64_t count = r.uleb();
  if (count > r.end - r.pos) throw Bad("the line table claims more entries than it holds");
  std::vector<std::pair<std::string, uint64_t>> out;
  for (uint64_t n = 0; n < count; ++n) {
    std::pair<std::string, uint64_t> e;
    for (auto [type, form] : format) {
      Value v = read_form(t, r, form);
      if (type == DW_LNCT_path) e.first = v.text;
      if (type == DW_LNCT_directory_index) e.second = v.number;
    }
    out.push_back(e);
  }
  return out;
}

uint32_t file_id(Tables& t, const std::string& name) {
  std::string clean = clean_path(name);
  auto it = std::find(t.files.begin(), t.files.end(), clean);
  if (it != t.files.end()) return static_cast<uint32_t>(it - t.files.begin());
  t.files.push_back(clean);
  return static_cast<uint32_t>(t.files.size() - 1);
}

// One line table unit starting at r.pos; leaves r.pos after it.
void read_unit(Tables& t, Reader& all, const std::vector<bool>& text) {
  uint32_t unit_start = all.pos;
  uint32_t length = all.u32();
  if (length >= 0xfffffff0u) throw Bad("64-bit DWARF line tables are not supported");
  if (length > all.end - all.pos) throw Bad("a line table is longer than its section");
  Reader r{all.data, all.pos, all.pos + length};
  all.pos += length;

  uint32_t version = r.u16();
  if (version < 2 || version > 5) throw Bad("line table version " + std::to_string(version) + " is not supported");
  uint32_t address_size = 0;
  if (version >= 5) {
    address_size = r.u8();
    if (r.u8() != 0) throw Bad("segmented addresses are not supported");
  }
  uint32_t header_length = r.u32();
  if (header_length > r.end - r.pos) throw Bad("a line table header is longer than its table");
  uint32_t program = r.pos + header_length;
  uint32_t min_inst = r.u8();
  if (version >= 4 && r.u8() != 1) throw Bad("VLIW line tables are not supported");
  r.u8();  // default is_stmt: every row counts
  int32_t line_base = static_cast<int8_t>(r.u8());
  uint32_t line_range = r.u8();
  uint32_t opcode_base = r.u8();
  if (line_range == 0 || opcode_base == 0) throw Bad("a line table header is damaged");
  std::vector<uint32_t> op_lengths(opcode_base, 0);
  for (uint32_t k = 1; k < opcode_base; ++k) op_lengths[k] = r.u8();

  std::vector<uint32_t> files;  // this unit's file register values -> Tables::files
  if (version >= 5) {
    auto dirs = read_entries(t, r);
    auto names = read_entries(t, r);
    for (auto& [name, dir] : names) {
      std::string d = dir < dirs.size() ? dirs[dir].first : "";
      if (dir != 0 && !dirs.empty() && !d.empty() && d[0] != '/') d = join(dirs[0].first, d);
      files.push_back(file_id(t, join(d, name)));
    }
  } else {
    // Directory 0 is the compilation directory, which the unit names.
    auto comp = t.comp_dirs.find(unit_start);
    std::vector<std::string> dirs = {comp != t.comp_dirs.end() ? comp->second : ""};
    for (std::string d; !(d = r.str()).empty();) dirs.push_back(join(dirs[0], d));
    files.push_back(0);  // file numbers start at 1
    for (std::string name; !(name = r.str()).empty();) {
      uint64_t dir = r.uleb();
      r.uleb();
      r.uleb();
      files.push_back(file_id(t, join(dir < dirs.size() ? dirs[dir] : "", name)));
    }
    if (files.size() > 1) files[0] = files[1];
  }
  if (program > r.end) throw Bad("a line table header is longer than its table");
  r.pos = program;

  // The state machine.
  uint32_t address = 0, file = 1;
  int64_t line = 1;
  int64_t section = -1;  // the text section of the sequence, -1 when none
  auto emit = [&](bool end) {
    if (section < 0) return;
    uint32_t f = file < files.size() ? files[file] : UINT32_MAX;
    if (f == UINT32_MAX && !end) return;  // a file the table does not list
    if (!end && (line <= 0 || line > 0x7fffffff)) return;  // no line: the code keeps the line before
    t.rows[static_cast<uint32_t>(section)].push_back({address, end ? 0u : f, end ? 0u : static_cast<uint32_t>(line)});
  };
  while (r.pos < r.end) {
    uint8_t op = r.u8();
    if (op >= opcode_base) {
      uint32_t adj = op - opcode_base;
      address += (adj / line_range) * min_inst;
      line += line_base + static_cast<int32_t>(adj % line_range);
      emit(false);
      continue;
    }
    switch (op) {
      case 0: {
        uint64_t len = r.uleb();
        if (len == 0 || len > r.end - r.pos) throw Bad("an extended line opcode is damaged");
        uint32_t next = r.pos + static_cast<uint32_t>(len);
        uint8_t sub = r.u8();
        if (sub == 1) {  // end_sequence
          emit(true);
          address = 0;
          file = 1;
          line = 1;
          section = -1;
        } else if (sub == 2) {  // set_address
          uint32_t at = r.pos;
          uint32_t size = next - at;
          if (address_size && size != address_size) throw Bad("a line table address has the wrong size");
          if (size != 2 && size != 4) throw Bad("a line table address has the wrong size");
          uint32_t raw = size == 2 ? r.u16() : r.u32();
          auto rel = t.relocs.find(at);
          section = -1;
          if (rel != t.relocs.end()) {
            const ElfSymbol& sym = t.obj.symbols[rel->second->symbol];
            if (sym.shndx < text.size() && text[sym.shndx]) {
              section = sym.shndx;
              address = static_cast<uint32_t>(static_cast<int64_t>(sym.value) + rel->second->addend);
            }
          }
          (void)raw;  // an address without a relocation names no section of ours
          if (section < 0) t.unplaced++;
        } else if (sub == 3 && version < 5) {  // define_file
          std::string name = r.str();
          uint64_t dir = r.uleb();
          (void)dir;
          r.uleb();
          r.uleb();
          files.push_back(file_id(t, name));
        }
        r.pos = next;
        break;
      }
      case 1: emit(false); break;                          // copy
      case 2: address += static_cast<uint32_t>(r.uleb() * min_inst); break;  // advance_pc
      case 3: line += r.sleb(); break;                      // advance_line
      case 4: file = static_cast<uint32_t>(std::min<uint64_t>(r.uleb(), UINT32_MAX)); break;
      case 8: address += ((255 - opcode_base) / line_range) * min_inst; break;  // const_add_pc
      case 9: address += r.u16(); break;                    // fixed_advance_pc
      default:
        // set_column, negate_stmt, basic_block, prologue/epilogue, isa and
        // opcodes of later versions: skip their operands.
        for (uint32_t k = 0; k < op_lengths[op]; ++k) r.uleb();
        break;
    }
  }
}

struct Func {
  uint32_t low = 0, high = 0;
  std::string name;
  bool global = false;
};

struct Emitter {
  std::vector<std::string>& out;
  const std::vector<std::string>& files;
  int64_t current_file = -1;
  void file(uint32_t f) {
    if (current_file == f) return;
    out.push_back("dbfile " + files[f]);
    current_file = f;
  }
  void func(char kind, const std::string& name, uint32_t at) {
    out.push_back(std::string("dbfunc ") + kind + " " + name + " " + hex(at) + " fI");
  }
  void line(uint32_t line, uint32_t at) { out.push_back("dbline " + hex(line) + " " + hex(at)); }
};

// Rows of one section: sorted, one per address (a real row beats the end of
// a sequence at the same place, and of two real rows the later counts), and
// consecutive rows of the same file and line joined.
std::vector<Row> effective_rows(std::vector<Row> rows, uint32_t size) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    return (a.line == 0) > (b.line == 0);
  });
  std::vector<Row> out;
  for (const Row& r : rows) {
    if (r.offset > size) continue;
    if (!out.empty() && out.back().offset == r.offset) out.pop_back();
    if (!out.empty() && out.back().line == r.line && out.back().file == r.file) continue;
    if (out.empty() && r.line == 0) continue;
    out.push_back(r);
  }
  return out;
}

void section_records(const Tables& t, uint32_t sec, std::vector<Row> raw, std::vector<std::string>& out) {
  const ElfObject& obj = t.obj;
  uint32_t size = obj.sections[sec].size;
  std::vector<Row> rows = effective_rows(std::move(raw), size);
  if (rows.empty()) return;

  std::vector<Func> funcs;
  for (size_t k = 1; k < obj.symbols.size(); ++k) {
    const ElfSymbol& s = obj.symbols[k];
    if (s.shndx != sec || s.type != ELF_STT_FUNC || s.value >= size) continue;
    funcs.push_back({s.value, s.size ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.value} + s.size, size)) : 0u, s.name,
                     s.bind != ELF_STB_LOCAL});
  }
  std::stable_sort(funcs.begin(), funcs.end(), [](const Func& a, const Func& b) {
    return a.low != b.low ? a.low < b.low : a.global > b.global;
  });
  std::vector<Func> kept;
  for (Func& f : funcs) {
    if (!kept.empty() && f.low < kept.back().high) continue;  // an alias or an overlap
    if (!kept.empty() && kept.back().high == 0) kept.back().high = f.low;
    kept.push_back(f);
  }
  if (!kept.empty() && kept.back().high == 0) kept.back().high = size;

  Emitter e{out, t.files};
  // The row in force at an address: the last one at or before it.
  auto row_at = [&](uint32_t a) -> const Row* {
    auto it = std::upper_bound(rows.begin(), rows.end(), a, [](uint32_t x, const Row& r) { return x < r.offset; });
    return it == rows.begin() ? nullptr : &*(it - 1);
  };
  // The runs of rows in [lo, hi): (start, end, file, rows).
  struct Run {
    uint32_t low, high, file;
    std::vector<std::pair<uint32_t, uint32_t>> lines;  // line, address
  };
  auto runs_in = [&](uint32_t lo, uint32_t hi) {
    std::vector<Run> runs;
    const Row* first = row_at(lo);
    std::vector<Row> here;
    if (first && first->line != 0) here.push_back({lo, first->file, first->line});
    auto from = std::lower_bound(rows.begin(), rows.end(), lo, [](const Row& r, uint32_t x) { return r.offset < x; });
    for (auto it = from; it != rows.end() && it->offset < hi; ++it)
      if (it->offset > lo || !first) here.push_back(*it);
    for (const Row& r : here) {
      if (!runs.empty()) runs.back().high = r.offset;
      if (r.line == 0) {
        if (!runs.empty()) runs.back().high = r.offset;
        runs.push_back({r.offset, r.offset, UINT32_MAX, {}});
        continue;
      }
      if (runs.empty() || runs.back().file != r.file) runs.push_back({r.offset, r.offset, r.file, {}});
      runs.back().lines.emplace_back(r.line, r.offset);
    }
    if (!runs.empty()) runs.back().high = hi;
    std::vector<Run> real;
    for (Run& x : runs)
      if (x.file != UINT32_MAX && x.high > x.low) real.push_back(std::move(x));
    return real;
  };
  // A function's lines are written relative to its first one in COFF, where
  // a relative line of 0 or less would read as a function entry or wrap: a
  // function whose code includes earlier lines (a static function of the
  // same file inlined into it) starts with its lowest line, at its own
  // start, before the row that is really there.  A line table reader takes
  // the last row of an address, so the lines of every address stay as they
  // were.
  auto lines_from_lowest = [&](const std::vector<std::pair<uint32_t, uint32_t>>& lines, uint32_t at) {
    if (lines.empty()) return;
    uint32_t lowest = lines.front().first;
    for (auto [line, where] : lines) lowest = std::min(lowest, line);
    if (lowest < lines.front().first) e.line(lowest, at);
    for (auto [line, where] : lines) e.line(line, where);
  };
  auto anonymous = [&](const Run& x) {
    e.file(x.file);
    e.func('s', "?", x.low);
    lines_from_lowest(x.lines, x.low);
    e.line(0, x.high);
  };

  uint32_t cursor = 0;
  for (const Func& f : kept) {
    for (const Run& x : runs_in(cursor, f.low)) anonymous(x);
    cursor = f.high;
    std::vector<Run> runs = runs_in(f.low, f.high);
    if (runs.empty()) continue;
    uint32_t own = runs.front().file;
    bool named = import_valid_name(f.name);
    e.file(own);
    e.func(f.global ? 'e' : 's', named ? f.name : "?", f.low);
    if (named) e.line(0xFFFFFFFFu, f.low);
    std::vector<std::pair<uint32_t, uint32_t>> own_lines;
    for (const Run& x : runs)
      if (x.file == own) own_lines.insert(own_lines.end(), x.lines.begin(), x.lines.end());
    lines_from_lowest(own_lines, f.low);
    e.line(0, f.high);
    for (const Run& x : runs)
      if (x.file != own) anonymous(x);
  }
  for (const Run& x : runs_in(cursor, size)) anonymous(x);
}

}  // namespace

LineRecords dwarf_line_records(const ElfObject& obj, const std::vector<bool>& text) {
  LineRecords result;
  uint32_t sec = section_named(obj, ".debug_line");
  if (sec == 0 || obj.sections[sec].type == ELF_SHT_NOBITS || obj.sections[sec].size == 0) return result;
  Tables t{obj, sec, {}, {}, {}, {}, 0};
  try {
    for (const ElfReloc& r : obj.relocs[sec]) t.relocs.emplace(r.offset, &r);
    read_comp_dirs(t);
    Reader all{elf_section_data(obj, sec), 0, obj.sections[sec].size};
    while (all.pos < all.end) read_unit(t, all, text);
  } catch (const Bad& b) {
    result.warnings.push_back(obj.path + ": .debug_line: " + b.what() + "; the object is imported without source lines");
    return result;
  }
  if (t.unplaced > 0)
    result.warnings.push_back(obj.path + ": .debug_line: " + std::to_string(t.unplaced) +
                              (t.unplaced == 1 ? " sequence starts" : " sequences start") +
                              " at no address of a text section; its lines are dropped");
  for (auto& [s, rows] : t.rows) {
    std::vector<std::string> lines;
    section_records(t, s, std::move(rows), lines);
    if (!lines.empty()) result.by_section[s] = std::move(lines);
  }
  return result;
}
