// The COFF writer.
//
// The file has a fixed frame and three tables that the debug walk fills:
//
//   offset 0    file header (20 bytes)          magic 0x0A12, 2 sections
//   20          optional header (28 bytes)      magic 0xC0DE
//   48          section headers .text, .bss     40 bytes each
//   128         the .text bytes                 text_size, a multiple of 4
//   ...         line number table               6 bytes an entry
//   ...         symbol table                    18 bytes an entry, aux included
//   ...         string table                    only for names over 8 characters
//
// Everything is collected in memory and written in one go by coff_write, so
// the offsets of the tables are known when the headers are written.  All
// fields are little-endian.
//
// Symbols refer to each other by index (the entry's position counting
// auxiliary entries): every .file symbol holds the index of the next one (the
// last holds the index of the .bss section symbol), each function's auxiliary
// entry the index of the next function, a structure tag the index of the
// entry after its end-of-structure entry.  A structure type names its tag by
// the tag entry's index; a tag that is not written yet when a symbol uses it
// is noted in the backpatch table and filled in once the tag appears.
//
// Type texts are read by a small mapper: optional "k" (const), derivations
// "p" pointer, "f" function and "A[size:dim...]" array, then one base type
// character, a structure "S[tag]" or a bit field "F[pos:width]".
//   "pI"        pointer to int          0x14
//   "A[20:10]c" array of 10 char        0x3C plus an array auxiliary entry
#include "output/coff.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "link/lkarea.h"
#include "model/lkdebug.h"
#include "model/lkmodel.h"

CoffState coff_state;

void coff_reset() {
  outfile_drop(coff_state.coff_out);
  coff_state = CoffState{};
}

void coff_set_output(FILE* out, const std::string& name) {
  coff_state.coff_out = out;
  coff_state.coff_name = name;
}

void coff_set_source(const DebugSource* sources, const DebugSource* writing) {
  coff_state.sources = sources;
  coff_state.writing = writing;
}

void coff_close_output() {
  FILE* out = coff_state.coff_out;
  coff_state.coff_out = nullptr;
  outfile_close(out);
}

namespace {

// Offsets within a symbol entry.
constexpr int SYM_NAME = 0;
constexpr int SYM_VALUE = 8;
constexpr int SYM_SECTION = 12;
constexpr int SYM_TYPE = 14;
constexpr int SYM_CLASS = 16;
constexpr int SYM_NAUX = 17;

// Far beyond any real program; keeps every index and offset within 32 bits.
constexpr size_t SYMBOL_TABLE_MAX = 0x4000000;
constexpr size_t STRING_TABLE_MAX = 0x40000000;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get16(const uint8_t* p) {
  return p[0] | (p[1] << 8);
}

uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Entries move when the table grows: always go through the index.
uint8_t* entry(uint32_t index) {
  return coff_state.symbols[index].bytes;
}

uint32_t next_index() {
  return static_cast<uint32_t>(coff_state.symbols.size());
}

uint32_t add_symbol(const std::string& name, uint32_t value, int16_t section, uint8_t sclass) {
  if (coff_state.symbols.size() >= SYMBOL_TABLE_MAX)
    consistency_failure("symbol_table", "coff", __LINE__);
  if (coff_state.symbols.capacity() == 0) coff_state.symbols.reserve(512);
  uint32_t index = next_index();
  CoffEntry e;
  if (name.size() <= 8) {
    std::memcpy(e.bytes + SYM_NAME, name.data(), name.size());
  } else {
    if (coff_state.strings.size() + name.size() + 1 >= STRING_TABLE_MAX)
      consistency_failure("string_table", "coff", __LINE__);
    put32(e.bytes + SYM_NAME + 4, static_cast<uint32_t>(4 + coff_state.strings.size()));
    coff_state.strings += name;
    coff_state.strings += '\0';
  }
  put32(e.bytes + SYM_VALUE, value);
  put16(e.bytes + SYM_SECTION, static_cast<uint16_t>(section));
  e.bytes[SYM_CLASS] = sclass;
  coff_state.symbols.push_back(e);
  return index;
}

// Adds a zero auxiliary entry to the symbol at owner; answers its index.
uint32_t add_aux(uint32_t owner) {
  LK_CHECK(entry(owner)[SYM_NAUX] < 255, "coff");
  entry(owner)[SYM_NAUX]++;
  if (coff_state.symbols.size() >= SYMBOL_TABLE_MAX)
    consistency_failure("symbol_table", "coff", __LINE__);
  coff_state.symbols.push_back(CoffEntry{});
  return next_index() - 1;
}

// Each .file symbol points at the entry added after the next .file or
// section symbol; the chain ends at .bss.
void link_file_chain(uint32_t index) {
  if (coff_state.last_file_index >= 0)
    put32(entry(static_cast<uint32_t>(coff_state.last_file_index)) + SYM_VALUE, index);
}

// Answers the new entry's position, or -1 when the table is full.
int64_t add_line(uint32_t address, uint32_t line) {
  if (coff_state.lines.size() >= COFF_LINE_COUNT_MAX) {
    if (!coff_state.too_many_lines_reported)
      link_warning(
                   "COFF line number table full (%u entries): further line numbers dropped\n",
                   COFF_LINE_COUNT_MAX);
    coff_state.too_many_lines_reported = true;
    return -1;
  }
  if (coff_state.lines.capacity() == 0) coff_state.lines.reserve(1024);
  coff_state.lines.push_back(CoffLine{address, static_cast<uint16_t>(line)});
  return static_cast<int64_t>(coff_state.lines.size()) - 1;
}

// A decimal number with an optional sign; clamps instead of overflowing.
// Answers whether any digit was read.
bool parse_decimal(const char*& p, int32_t* out) {
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t v = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    any = true;
    if (v <= INT32_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  if (v > INT32_MAX) v = INT32_MAX;
  *out = static_cast<int32_t>(negative ? -v : v);
  return any;
}

void skip_blanks(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

std::string read_word(const char*& p) {
  skip_blanks(p);
  const char* start = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  return std::string(start, p);
}

void add_backpatch(uint32_t aux_index, const std::string& tag) {
  if (coff_state.backpatch.size() >= COFF_BACKPATCH_MAX) {
    std::fputs("warning: internal error - COFF backpatch table overflowed\n", stderr);
    return;
  }
  coff_state.backpatch.push_back(CoffBackpatch{aux_index, tag, true});
}

// Array derivation "A[size:dim...]" at p (after the "A").
void map_array(uint32_t index, const char*& p) {
  if (*p != '[') consistency_failure("*p == '['", "coff", __LINE__);
  ++p;
  int32_t size = 0;
  parse_decimal(p, &size);
  if (*p != ':') consistency_failure("*p == ':'", "coff", __LINE__);
  int32_t dims[4] = {};
  int ndims = 0;
  while (*p == ':') {
    ++p;
    int32_t dim = 0;
    parse_decimal(p, &dim);
    if (ndims == 4) {
      std::fputs(
          "warning: COFF debug format does not support more than 4 dimensions in array type\n",
          stderr);
      while (*p && *p != ']') ++p;
      break;
    }
    dims[ndims++] = dim;
  }
  if (*p != ']') consistency_failure("*p == ']'", "coff", __LINE__);
  ++p;
  uint32_t constant = 2;
  if (*p == 'k') {
    constant = 1;
    ++p;
  }
  uint32_t aux = add_aux(index);
  uint8_t* a = entry(aux);
  put16(a + 6, static_cast<uint32_t>(size));
  for (int i = 0; i < ndims; ++i) put16(a + 8 + 2 * i, static_cast<uint32_t>(dims[i]));
  put16(a + 16, constant);
}

}  // namespace

uint32_t coff_time_stamp() {
  // A fixed stamp makes builds reproducible (and tests comparable byte for byte).
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(epoch, &end, 10);
    if (*epoch >= '0' && *epoch <= '9' && end && *end == 0) return static_cast<uint32_t>(v);
  }
  return static_cast<uint32_t>(std::time(nullptr));
}

void coff_file_symbol(const std::string& name) {
  // One auxiliary entry per 14 characters; the count is one byte.
  size_t len = std::min(name.size(), static_cast<size_t>(255 * 14));
  uint32_t index = next_index();
  link_file_chain(index);
  add_symbol(".file", 0, -2, COFF_C_FILE);
  coff_state.last_file_index = index;
  for (size_t at = 0; at < len; at += 14) {
    uint32_t aux = add_aux(index);
    std::memcpy(entry(aux), name.data() + at, std::min<size_t>(14, len - at));
  }
}

void coff_symbol(const std::string& name, char kind, uint32_t value, const std::string& type,
                 int level) {
  uint8_t sclass = kind == 'l' ? COFF_C_AUTO : kind == 'r' ? COFF_C_REGPARM : COFF_C_STAT;
  if (kind == 'r') {
    // The four value bytes name the registers that hold the variable's bytes.
    uint8_t r = static_cast<uint8_t>(value);
    uint8_t regs[4] = {r, static_cast<uint8_t>(r + 1), 0xFF, 0xFF};
    char t = type.empty() ? 0 : type[0];
    if (t == 'l' || t == 'L') {
      regs[2] = static_cast<uint8_t>(r + 2);
      regs[3] = static_cast<uint8_t>(r + 3);
    } else if (t == 'c' || t == 'C') {
      regs[1] = 0xFF;
    }
    value = get32(regs);
  }
  uint32_t index = add_symbol(name, value, static_cast<int16_t>(level), sclass);
  coff_map_type(index, type);
}

void coff_function(const std::string& name, int32_t first_line, uint32_t address,
                   const std::string& type, uint32_t size) {
  uint32_t index = next_index();
  if (coff_state.last_function_aux >= 0)
    put32(entry(static_cast<uint32_t>(coff_state.last_function_aux)) + 12, index);
  add_symbol(name, address, 1, COFF_C_EXT);
  coff_map_type(index, type);
  uint32_t aux = add_aux(index);
  put32(entry(aux) + 4, size);
  int64_t line = add_line(index, 0);
  if (line >= 0)
    put32(entry(aux) + 8, COFF_TEXT_OFFSET + coff_state.text_size +
                              COFF_LINE_ENTRY_SIZE * static_cast<uint32_t>(line));
  coff_state.last_function_aux = aux;

  uint32_t bf = add_symbol(".bf", address, 1, COFF_C_FCN);
  put16(entry(add_aux(bf)) + 4, static_cast<uint32_t>(first_line));
}

void coff_function_end(int32_t last_line) {
  uint32_t ef = add_symbol(".ef", 0, 1, COFF_C_FCN);
  put16(entry(add_aux(ef)) + 4, static_cast<uint32_t>(last_line));
}

void coff_block(char brace, int32_t line, uint32_t address) {
  uint32_t b = add_symbol(brace == '{' ? ".bb" : ".eb", address, 1, COFF_C_BLOCK);
  put16(entry(add_aux(b)) + 4, static_cast<uint32_t>(line));
}

void coff_line(int32_t relative_line, uint32_t address) {
  add_line(address, static_cast<uint32_t>(relative_line));
}

void coff_struct(DebugStruct* structure) {
  coff_state.struct_written = true;
  const char* p = structure->text.c_str();
  skip_blanks(p);
  int32_t size = 0;
  parse_decimal(p, &size);
  std::string tag = read_word(p);
  // Anonymous structures carry numbered tags such as ".1", which debuggers
  // take for section names; the suffix keeps them apart.
  if (tag.size() >= 2 && tag[0] == '.' && tag[1] >= '0' && tag[1] <= '9') tag += "fake";

  bool is_struct = structure->is_struct;
  uint32_t tag_index = add_symbol(tag, 0, 0, is_struct ? COFF_C_STRTAG : COFF_C_UNTAG);
  uint32_t tag_aux = add_aux(tag_index);
  put16(entry(tag_aux) + 6, static_cast<uint32_t>(size));
  structure->coff_index = static_cast<int32_t>(tag_index);

  for (DebugField* f = structure->fields; f; f = f->next) {
    const char* q = f->text.c_str();
    skip_blanks(q);
    int32_t offset = 0;
    parse_decimal(q, &offset);
    std::string name = read_word(q);
    std::string type = read_word(q);
    uint32_t m =
        add_symbol(name, static_cast<uint32_t>(offset), 0, is_struct ? COFF_C_MOS : COFF_C_MOU);
    coff_map_type(m, type);
  }

  uint32_t end = add_symbol("", static_cast<uint32_t>(size), 0, COFF_C_EOS);
  uint32_t end_aux = add_aux(end);
  put32(entry(end_aux), tag_index);
  put16(entry(end_aux) + 6, static_cast<uint32_t>(size));
  put32(entry(tag_aux) + 12, next_index());
}

void coff_set_struct_scope(int level, DebugStruct* list) {
  if (level == 0) {
    coff_state.file_scope = list;
    coff_state.function_scope = nullptr;
  } else {
    coff_state.function_scope = list;
  }
}

int64_t coff_find_tag(const std::string& tag, bool final) {
  // Only tags already written have an index; a structure later in the same
  // list is found by the backpatch pass once it is written.
  for (const DebugStruct* st = coff_state.function_scope; st; st = st->next)
    if (st->coff_index >= 0 && st->tag == tag) return st->coff_index;
  for (const DebugStruct* st = coff_state.file_scope; st; st = st->next)
    if (st->coff_index >= 0 && st->tag == tag) return st->coff_index;
  if (final) return -1;
  const DebugSource* current = coff_state.writing;
  if (!current) return -1;
  for (const DebugSource* src = coff_state.sources; src && src != current; src = src->next) {
    if (src->file->name != current->file->name) continue;
    for (const DebugStruct* st = src->file->structs; st; st = st->next)
      if (st->coff_index >= 0 && st->tag == tag) return st->coff_index;
  }
  return -1;
}

void coff_resolve_tags(bool final) {
  for (CoffBackpatch& bp : coff_state.backpatch) {
    if (!bp.open) continue;
    int64_t index = coff_find_tag(bp.tag, final);
    if (index >= 0) {
      put32(entry(bp.aux_index), static_cast<uint32_t>(index));
      bp.open = false;
    } else if (final) {
      std::printf("warning: COFF no struct tag '%s' found for symbol index %u\n", bp.tag.c_str(),
                  bp.aux_index);
    }
  }
  if (final) {
    coff_state.backpatch.clear();
    return;
  }
  while (!coff_state.backpatch.empty() && !coff_state.backpatch.back().open)
    coff_state.backpatch.pop_back();
}

void coff_map_type(uint32_t index, const std::string& type) {
  const char* p = type.c_str();
  if (*p == 'k') {
    // Constant data lives in the code section.
    if (static_cast<int16_t>(get16(entry(index) + SYM_SECTION)) == 2)
      put16(entry(index) + SYM_SECTION, 1);
    ++p;
  }
  const char* after_const = p;

  uint32_t derived = 0;
  int derivations = 0;
  for (;; ++derivations) {
    if (*p == 'p') {
      derived = derived * 4 + 1;
      if (!coff_state.pointer_warned)
        std::fputs("warning: Dazuvi version below 4.06 does not support 'const' data type\n",
                   stderr);
      coff_state.pointer_warned = true;
      ++p;
      if (*p == 'k') ++p;
    } else if (*p == 'f') {
      derived = derived * 4 + 2;
      ++p;
      if (*p == 'k') ++p;
    } else if (*p == 'A') {
      derived = derived * 4 + 3;
      ++p;
      map_array(index, p);
    } else {
      break;
    }
  }
  if (derivations > 6)
    std::fprintf(stderr,
                 "warning: COFF type '%s' has more than 6 derivations; the outer ones are lost\n",
                 type.c_str());

  uint32_t base;
  if (*p == 'V') {
    base = 12;
    ++p;
  } else if (*p == 'S' && p[1] == '[') {
    p += 2;
    const char* start = p;
    while (*p && *p != ']') ++p;
    std::string tag(start, p);
    if (*p != ']') consistency_failure("*p == ']'", "coff", __LINE__);
    ++p;
    base = 8;
    uint32_t aux = add_aux(index);
    int64_t tag_index = coff_find_tag(tag, false);
    if (tag_index >= 0)
      put32(entry(aux), static_cast<uint32_t>(tag_index));
    else
      add_backpatch(aux, tag);
  } else if (*p == 'F' && p[1] == '[') {
    p += 2;
    int val = 0;
    int32_t position = 0, width = 0;
    if (parse_decimal(p, &position)) {
      ++val;
      if (*p == ':') {
        ++p;
        if (parse_decimal(p, &width)) ++val;
      }
    }
    if (val != 2) consistency_failure("val == 2", "coff", __LINE__);
    if (*p != ']') consistency_failure("*p == ']'", "coff", __LINE__);
    ++p;
    base = 14;
    uint8_t* e = entry(index);
    e[SYM_CLASS] = COFF_C_FIELD;
    put32(e + SYM_VALUE, get32(e + SYM_VALUE) * 8 + static_cast<uint32_t>(position));
  } else {
    static const char tymapper[] = "--CSILD-X---csil";
    const char* hit = *p && *p != '-' ? std::strchr(tymapper, *p) : nullptr;
    if (!hit) {
      std::fprintf(stderr, "type == %s\n", after_const);
      consistency_failure("tymapper[i]", "coff", __LINE__);
    }
    base = static_cast<uint32_t>(hit - tymapper);
    ++p;
  }
  if (*p != 0) consistency_failure("*p == 0", "coff", __LINE__);
  put16(entry(index) + SYM_TYPE, base + derived * 16);
}

void coff_prepare() {
  coff_state.text_start = area_state.flash_start;
  coff_state.text_size = 0;
  const MemoryMap* map = find_memory_map(0);
  if (map && map->size > 0) {
    uint32_t limit = std::min(area_state.flash_end, map->size - 1);
    uint32_t first = 0;
    while (first <= limit && !map->used[first]) ++first;
    // No used byte at or below flash_end: the section stays empty rather
    // than spanning from a missing address.
    if (first <= limit) {
      uint32_t last = limit;
      while (!map->used[last]) --last;
      coff_state.text_start = first;
      coff_state.text_size = (last - first + 1 + 3) & ~3u;
    }
  }
  if (model_state.settings.debug_level == 0) coff_file_symbol(coff_state.coff_name);
}

std::vector<uint8_t> coff_image() {
  const CoffState& s = coff_state;
  uint32_t nlines = static_cast<uint32_t>(s.lines.size());
  uint32_t line_offset = COFF_TEXT_OFFSET + s.text_size;
  uint32_t symbol_offset = line_offset + COFF_LINE_ENTRY_SIZE * nlines;
  size_t total = symbol_offset + COFF_SYMBOL_ENTRY_SIZE * s.symbols.size() +
                 (s.strings.empty() ? 0 : 4 + s.strings.size());
  std::vector<uint8_t> out(total, 0);
  uint8_t* p = out.data();

  put16(p + 0, COFF_MAGIC);
  put16(p + 2, 2);
  put32(p + 4, coff_time_stamp());
  put32(p + 8, symbol_offset);
  put32(p + 12, static_cast<uint32_t>(s.symbols.size()));
  put16(p + 16, COFF_OPT_HEADER_SIZE);
  put16(p + 18, 0x00FF);

  uint8_t* opt = p + COFF_FILE_HEADER_SIZE;
  put16(opt + 0, COFF_OPT_MAGIC);
  put16(opt + 2, s.struct_written ? 2 : 0);

  uint8_t* text = opt + COFF_OPT_HEADER_SIZE;
  std::memcpy(text, ".text", 5);
  put32(text + 8, s.text_start);
  put32(text + 12, s.text_start);
  put32(text + 16, s.text_size);
  put32(text + 20, COFF_TEXT_OFFSET);
  put32(text + 28, line_offset);
  put16(text + 34, nlines);
  put32(text + 36, 0x20);

  uint8_t* bss = text + COFF_SECTION_HEADER_SIZE;
  std::memcpy(bss, ".bss", 4);
  put32(bss + 8, COFF_BSS_ADDRESS);
  put32(bss + 12, COFF_BSS_ADDRESS);
  put32(bss + 36, 0x40);

  const MemoryMap* map = nullptr;
  for (const MemoryMap* m = area_state.maps; m; m = m->next)
    if (m->id == 0) map = m;
  uint8_t fill = static_cast<uint8_t>(model_state.settings.fill_value);
  for (uint32_t i = 0; i < s.text_size; ++i) {
    uint32_t address = s.text_start + i;
    out[COFF_TEXT_OFFSET + i] = map && address < map->size ? map->data[address] : fill;
  }

  uint8_t* line = p + line_offset;
  for (const CoffLine& l : s.lines) {
    put32(line, l.address);
    put16(line + 4, l.line);
    line += COFF_LINE_ENTRY_SIZE;
  }

  uint8_t* sym = p + symbol_offset;
  for (const CoffEntry& e : s.symbols) {
    std::memcpy(sym, e.bytes, COFF_SYMBOL_ENTRY_SIZE);
    sym += COFF_SYMBOL_ENTRY_SIZE;
  }

  if (!s.strings.empty()) {
    put32(sym, static_cast<uint32_t>(4 + s.strings.size()));
    std::memcpy(sym + 4, s.strings.data(), s.strings.size());
  }
  return out;
}

void coff_write() {
  // The section symbols close the .file chain.
  uint32_t text = next_index();
  link_file_chain(text);
  add_symbol(".text", coff_state.text_start, 1, COFF_C_STAT);
  uint8_t* a = entry(add_aux(text));
  put32(a, coff_state.text_size);
  put16(a + 6, static_cast<uint32_t>(coff_state.lines.size()));

  uint32_t bss = next_index();
  link_file_chain(bss);
  add_symbol(".bss", COFF_BSS_ADDRESS, 2, COFF_C_STAT);
  add_aux(bss);

  FILE* out = coff_state.coff_out;
  if (!out) return;
  std::vector<uint8_t> image = coff_image();
  std::string reason;
  bool ok = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  if (!ok) reason = std::strerror(errno);
  coff_state.coff_out = nullptr;
  if (!outfile_try_close(out, ok ? &reason : nullptr)) ok = false;
  if (!ok) {
    set_message_file(nullptr);
    link_error("cannot write '%s': %s", coff_state.coff_name.c_str(), reason.c_str());
    link_exit(1);
  }
}
