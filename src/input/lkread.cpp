// The object file reader.
//
// Object files are text, one record per line, selected by the line's first
// non-blank character.  The reader walks the list of files twice.  Pass 1
// builds the link model: a Header per module, an Area per area name of the
// whole link, an AreaSegment per area record, and the symbols (lksym).  Pass
// 2 meets the same lines in the same order and hands the text, relocation and
// paging records to the relocation stage (lkrloc), which by then knows where
// the layout put every segment.  It meets only the lines of the records it
// reads, a third of a typical module's: pass 1 notes where each of them
// starts and its line number, and pass 2 walks that list.  Pass 1 itself
// cuts such a text whole before it reads a record of it, and walks its own
// lines by a list of the same kind, so that the cut of a line (every line of
// a many-module link goes through it) is a few steps of one tight loop.
//
// Every file is read once, whole, and both passes walk the same bytes in
// memory (lkfile.h): a file that changes on disk during the link cannot be
// linked half old, half new.  A line of any length is one record: cutting a
// long line into pieces would hand its tail to the dispatcher as if it were a
// record of its own.  A carriage return before the line end is dropped, so
// files written with CR LF read the same.  A line with control characters in
// it is binary data, not a record, and a file without any header record is no
// object file: both are reported (in pass 1) rather than linked as if nothing
// were wrong.
//
// The first walk over a text cuts it into lines in place, so that the scanner
// can read every line where it lies, with no copy:
//
//   "S _a Def0000\r\nT 00\n\x01\x02\n"  ->  "S _a Def0000\0\nT 00\0\x01\x01\0"
//
// Each line ends at a zero (put where its newline or dropped carriage return
// was); a newline left after a zero belongs to the line before it; a binary
// line is overwritten with 0x01 bytes, which no record can begin with, so
// that later walks know it without looking at it again.
//
// A header record announces how many areas and symbols the module has.  The
// tables grow as the module's records fill them and never beyond those
// counts, so a header that announces four billion areas costs nothing until
// records back it; a record index that names an entry never filled reads as
// "no such entry", exactly like an index beyond the count.
#include "input/lkread.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/lkdiag.h"
#include "input/foreign.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "model/lksym.h"

ReaderState reader_state;

namespace {

ReaderState& rs = reader_state;

// Text of a field for a message: at most a few characters, and only
// printable ones, so that binary garbage does not end up on the terminal.
std::string field_text(const char* p) {
  std::string s;
  for (; *p && *p != ' ' && *p != '\t' && s.size() < 16; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return s;
}

char printable(int c) { return (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?'; }

// Room for n more lines at the end of a list: where they go.  The size is
// the caller's to set.
[[gnu::noinline]] void line_list_grow(LineList* list, size_t n) {
  const size_t capacity = std::max(2 * list->capacity, list->size + n);
  std::unique_ptr<KeptLine[]> lines(new KeptLine[capacity]);
  if (list->size) std::memcpy(lines.get(), list->lines.get(), list->size * sizeof(KeptLine));
  list->lines = std::move(lines);
  list->capacity = capacity;
}
KeptLine* line_room(LineList* list, size_t n) {
  if (list->capacity - list->size < n) line_list_grow(list, n);
  return list->lines.get() + list->size;
}

// Control bytes end a line (newline), are dropped before its end (carriage
// return), are blanks (tab) or make the line binary data (all others).
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The first control byte (below 0x20, or DEL) in [p, end), or end.  Record
// text has none but the tab and the line ends, so the search tests eight
// bytes at a time: (w - 0x20..) & ~w & 0x80.. has a bit set when some byte of
// w is below 0x20, and the same test on w ^ 0x7f.. when one is DEL.  A borrow
// only runs upwards, so the lowest bit set marks the first such byte exactly
// (bytes are loaded little-endian, the first one lowest).
//
// Where SSE2 is there (every x86-64), sixteen bytes are tested at a time
// first: a byte is below 0x20 when its unsigned minimum with 0x1f is itself.
// Lines are short (a dozen bytes on average), so most end in the first
// sixteen; the scan takes a tenth of the reader's instructions otherwise.
const char* find_control(const char* p, const char* end) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, low), v), _mm_cmpeq_epi8(v, del));
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(control));
    if (found) return p + std::countr_zero(found);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t del = w ^ (0x7f * ONES);
    uint64_t found = (((w - 0x20 * ONES) & ~w) | ((del - ONES) & ~del)) & HIGH;
    if (found) return p + std::countr_zero(found) / 8;
    p += 8;
  }
  while (p < end && !is_control(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The bytes of 64 bytes of text at p that may be control bytes, as the
// bits of a mask (the first byte the lowest): every control byte, and every
// byte from 0x80 on too.  Pass 1's cut (cut_for_pass1) finds the lines of a
// text this way, a window of 64 bytes at a time: a window holds three lines
// of a typical module, each then found with a count of zeros rather than a
// scan of its own.  The cut looks at each byte it is pointed to, and hands
// a line with any but a newline or a tab to cut_line, which judges it byte
// by byte, so the bytes from 0x80 on (rare in object files) cost time and
// nothing else; for them the test is two steps per sixteen bytes rather
// than four: a byte plus one is below 0x21, as a signed byte, exactly when
// the byte is below 0x20 or from 0x7f on, and then 0x21 less (saturated) is
// negative, its top bit the one the mask takes.
uint64_t candidate_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1), bound = _mm_set1_epi8(0x21);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i maybe = _mm_subs_epi8(_mm_add_epi8(v, one), bound);
    mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(maybe))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    if (c < 0x20 || c >= 0x7f) mask |= uint64_t{1} << k;
  }
  return mask;
#endif
}

// The same of the n < 64 bytes at p, the last of the text that starts at
// `bytes`: of the text's last 64 bytes, or, in a text shorter than that,
// of a copy, as the 64 bytes at p would run past the text.
uint64_t candidate_mask_tail(const char* bytes, const char* p, size_t n) {
  if (p + n - bytes >= 64) return candidate_mask(p + n - 64) >> (64 - n);
  char window[64];
  std::memset(window, 'x', sizeof window);
  std::memcpy(window, p, n);
  return candidate_mask(window);
}

// The first walk over a text: cuts the next line at *pos in place (see the
// essay above) and answers it.  False at the end of the text.
bool cut_line(FileText* text, size_t* pos, char** line) {
  char* bytes = text->bytes.get();
  const size_t size = text->size;
  if (*pos >= size) return false;
  char* start = bytes + *pos;
  char* const limit = bytes + size;
  char* end = nullptr;   // of the line, without its newline and carriage return
  char* next = nullptr;  // where the next line starts
  bool binary = false;
  for (char* p = start;;) {
    p = const_cast<char*>(find_control(p, limit));
    if (p == limit) {  // the last line may lack its newline
      end = next = limit;
      break;
    }
    if (*p == '\n') {
      end = p;
      next = p + 1;
      break;
    }
    if (*p == '\t') {
      ++p;
      continue;
    }
    if (*p == '\r' && (p + 1 == limit || p[1] == '\n')) {  // one dropped carriage return
      end = p;
      next = p + 1 == limit ? limit : p + 2;
      break;
    }
    // Binary data: the line still runs to its newline.
    binary = true;
    char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
    end = nl ? nl : limit;
    next = nl ? nl + 1 : limit;
    if (end > start && end[-1] == '\r') --end;
    break;
  }
  *pos = static_cast<size_t>(next - bytes);
  if (binary) std::memset(start, 0x01, static_cast<size_t>(end - start));
  // The spare byte past the text makes room for the zero of a last line
  // without its newline.
  *end = '\0';
  *line = start;
  return true;
}

// A later walk: the line at *pos as the first walk left it.
bool next_cut_line(FileText* text, size_t* pos, char** line) {
  if (*pos >= text->size) return false;
  char* start = text->bytes.get() + *pos;
  size_t n = std::strlen(start);
  *pos += n + 1;
  // The newline after a dropped carriage return is still there.
  if (*pos < text->size && text->bytes[*pos] == '\n') ++*pos;
  *line = start;
  return true;
}

// The records pass 2 reads (see driver/lkroute): the radix, header, area,
// text, relocation and paging records.  A line's letter is its first
// character after blanks, as the dispatcher takes it.
bool pass2_reads(const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  switch (*line) {
    case 'X': case 'D': case 'Q': case 'H': case 'A': case 'T': case 'R': case 'P': return true;
    default: return false;
  }
}

// A text that pass 1 has cut whole, rewritten in place for pass 2: the lines
// pass 2 reads stay as they are, every other line becomes an empty one, so
// that the line numbers of pass 2's messages stay the same and the text
// takes about half the room (the symbol lines are a module's longest).
// Answers the bytes that stay; a text not cut whole stays as it is.
size_t squeeze_for_pass2(FileText* text) {
  if (text->cut_end < text->size) return text->size;
  char* const bytes = text->bytes.get();
  if (text->kept_complete) {
    // Pass 2 walks the lines pass 1 kept, by their offsets, and takes their
    // line numbers from the list: only those lines stay, packed in order,
    // and the list learns where each went.  The offsets grow along the list,
    // so a line only ever moves down, over room already given up.
    // (The list and its end in locals: the moves could change them, as far
    // as the compiler knows.)
    KeptLine* const lines = rs.kept.lines.get();
    const size_t last = text->kept_end;
    size_t out = 0;
    for (size_t k = text->kept_begin; k < last; ++k) {
      KeptLine& kept = lines[k];
      const char* from = bytes + kept.offset;
      const size_t n = kept.length;
      if (bytes + out != from) std::memmove(bytes + out, from, n);
      kept.offset = static_cast<uint16_t>(out);
      out += n;
      bytes[out++] = '\0';
    }
    return out;
  }
  const size_t size = text->size;
  size_t out = 0;
  // The walk of next_cut_line; it reads at and beyond pos only, and the
  // rewrite ends before it.
  for (size_t pos = 0; pos < size;) {
    char* const line = bytes + pos;
    const size_t n = std::strlen(line);
    pos += n + 1;
    if (pos < size && bytes[pos] == '\n') ++pos;  // after a dropped carriage return
    if (pass2_reads(line)) {
      if (bytes + out != line) std::memmove(bytes + out, line, n);
      out += n;
    }
    bytes[out++] = '\0';
  }
  return out;
}

// The next line of the open file, or false at its end.
bool read_file_line(char** line) {
  FileText* text = rs.text;
  if (rs.text_pos < text->cut_end) return next_cut_line(text, &rs.text_pos, line);
  if (!cut_line(text, &rs.text_pos, line)) return false;
  text->cut_end = rs.text_pos;
  return true;
}

// A file that no earlier walk read (tests and benchmarks drive the passes
// without the library pass): read it now, with the messages of an open.
FileText* read_unread_file(const InputFile* f) {
  FILE* fp = open_with_ext(f->name, nullptr, "r");
  std::string bytes;
  char chunk[16384];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) bytes.append(chunk, n);
  std::fclose(fp);
  return file_store_put(f, bytes);
}

bool first_pass() { return rs.pass != 2; }

// Once per file; kept out of read_line (as is close_file), whose every
// call would otherwise save and restore the registers their code needs.
[[gnu::noinline]] void open_next_file() {
  InputFile* next = rs.started ? (rs.current_input ? rs.current_input->next : nullptr)
                               : model_state.files;
  rs.started = true;
  rs.current_input = next;
  if (!next) return;
  FileText* text = file_store_find(next);
  rs.text = text ? text : read_unread_file(next);
  rs.text_pos = 0;
  rs.kept_walk = false;
  rs.cut_lines = 0;
  rs.binary_pending = false;
  // The kept lines are counted in 32 bits (FileText): a list that long
  // (sixteen GiB of it) keeps no more, and pass 2 walks the rest whole.
  rs.keeping = rs.keep_for_pass2 && first_pass() && rs.text->size < KEPT_TEXT_MAX &&
               rs.kept.size < UINT32_MAX - KEPT_TEXT_MAX;
  if (rs.keep_for_pass2 && first_pass()) {
    rs.text->kept_begin = static_cast<uint32_t>(rs.kept.size);
    rs.text->kept_complete = false;
  } else if (rs.keep_for_pass2 && rs.text->kept_complete) {
    rs.kept_walk = true;
    rs.walk_pos = rs.kept.lines.get() + rs.text->kept_begin;
    rs.walk_end = rs.kept.lines.get() + rs.text->kept_end;
    rs.walk_text = rs.text->bytes.get();
  }
  if (next->is_extract)
    change_message_file("<library>");
  else
    change_message_file(next->name.c_str());
  rs.header_before_file = rs.header_last;
  rs.errors_before_file = diag_state.error_count;
  set_message_line(0);
}

[[gnu::noinline]] void close_file() {
  if (rs.keeping) {
    rs.text->kept_end = static_cast<uint32_t>(rs.kept.size);
    rs.text->line_count = static_cast<uint16_t>(diag_state.message_line);
    rs.text->kept_complete = true;
  }
  // Messages after the walk (the end of pass 2 has some) name the last line
  // of the file, as after a walk of every line.
  if (rs.kept_walk) set_message_line(rs.text->line_count);
  FileText* const text = rs.text;
  rs.keeping = false;
  rs.text = nullptr;
  rs.kept_walk = false;
  // Pass 1 is done with the text: its block may be squeezed now.
  if (rs.pass == 1 && rs.current_input) file_store_walked(text, squeeze_for_pass2);
  // The extract file of the library pass is empty when no module was needed.
  if (first_pass() && rs.current_input && !rs.current_input->is_extract &&
      rs.header_last == rs.header_before_file)
    link_error("no object module in this file (no header record)");
  if (first_pass() && rs.current_input && !rs.current_input->is_extract &&
      diag_state.error_count > rs.errors_before_file)
    if (const char* hint = foreign_format_hint(rs.current_input->name))
      link_error_detail("%s %s", rs.current_input->name.c_str(), hint);
}

// Reads the number fields of one record, reporting only the first bad
// field of the line: one broken line gets one message.  The record is still
// read with 0 for the bad fields; the counted error fails the link.
struct FieldReader {
  int letter;
  bool failed = false;

  uint32_t number() {
    uint32_t value = 0;
    if (failed) {
      value = lex_number();
    } else if (!read_record_number(letter, &value)) {
      failed = true;
    }
    return value;
  }
};

// Appends to a header's table, which has room for fewer than `announced`
// entries.  Most modules announce exactly what they have, so a full table
// grows to the announced count at once; a count beyond what any module has
// is not trusted with memory before records back it, and the table doubles.
template <class Table, class T>
void table_push(Table& table, uint32_t announced, T entry) {
  constexpr uint32_t TRUSTED_COUNT = 1024;
  if (table.size() == table.capacity() && announced <= TRUSTED_COUNT) table.reserve(announced);
  table.push_back(entry);
}

[[noreturn]] void no_header_fatal() {
  link_error("no header defined");
  link_exit(1);
}

// The records of pass 1 are read on fast paths in the forms the assembler
// writes (one blank between the fields, the words as it spells them,
// nothing after the last field): a many-module link has tens of thousands
// of them.  A fast path reads from the record's text and sets the cursor
// only when it is done; any other form, however slight the difference
// (more blanks, a tab, a ';', a field that is no number), is read by the
// general path from the record's start, with its messages, as if the fast
// path had not looked.
//
// The blank, then `word` and a blank, at p: where the text after them
// starts, or null.  Compared byte by byte, as the text may end before: the
// first difference stops it, at the text's closing zero at the latest.
template <size_t N>
const char* after_word(const char* p, const char (&word)[N]) {
  for (size_t k = 0; k + 1 < N; ++k)
    if (p[k] != word[k]) return nullptr;
  return p + N - 1;
}

// " <name> " at p, the name (its first character a name character) cut as
// lex_name_in_place cuts it: where its end lies, or null.
const char* plain_name_at(const char* p, std::string_view* name) {
  if (p[0] != ' ' || !(lex_class(static_cast<unsigned char>(p[1])) & (CC_NAME | CC_DIGIT)))
    return nullptr;
  const char* end = lex_name_chars_end(p + 2);
  const size_t length = static_cast<size_t>(end - (p + 1));
  *name = {p + 1, length < LEX_NAME_MAX ? length : size_t{LEX_NAME_MAX}};
  return end;
}

// "H <areas> areas <symbols> global symbols": the fast path, up to the
// second number (the general path reads no further either).
bool read_plain_header(uint32_t* n_areas, uint32_t* n_symbols) {
  const char* p = lex_state.lex_cursor;
  if (p[0] != ' ' || !(p = lex_digits_at(p + 1, n_areas))) return false;
  if (!(p = after_word(p, " areas ")) || !(p = lex_digits_at(p, n_symbols))) return false;
  if (*p != 0 && *p != ' ') return false;
  lex_state.lex_cursor = p;
  return true;
}

}  // namespace

void read_header_record() {
  uint32_t n_areas, n_symbols;
  if (!read_plain_header(&n_areas, &n_symbols)) {
    FieldReader f{'H'};
    n_areas = f.number();
    lex_skip_name();
    n_symbols = f.number();
  }
  Header* h = reader_append_header();
  h->file = rs.current_input;
  h->n_areas = n_areas;
  h->n_symbols = n_symbols;
  rs.current_header = h;
}

void read_module_record() {
  const std::string_view name = lex_name_in_place();
  if (!rs.current_header) {
    link_error("no header defined");
    return;
  }
  rs.current_header->module_name = name;
}

namespace {

// find_area, trying the areas of the latest area records first.
Area* find_recent_area(std::string_view name) {
  for (Area* a : rs.recent_areas)
    // An empty name may have no bytes at all to point to: memcmp is not
    // asked about it.
    if (a && a->name.size() == name.size() &&
        (name.empty() || std::memcmp(a->name.data(), name.data(), name.size()) == 0))
      return a;
  return find_area(name);
}

// "A <name> size <size> flags <flags>": the fast path (see above).
bool read_plain_area(std::string_view* name, uint32_t* size, uint32_t* flags) {
  const char* p = plain_name_at(lex_state.lex_cursor, name);
  if (!p || !(p = after_word(p, " size ")) || !(p = lex_digits_at(p, size))) return false;
  if (!(p = after_word(p, " flags ")) || !(p = lex_digits_at(p, flags)) || *p != 0) return false;
  lex_state.lex_cursor = p;
  return true;
}

}  // namespace

void read_area_record() {
  std::string_view name;
  uint32_t size, flags_field;
  if (!read_plain_area(&name, &size, &flags_field)) {
    FieldReader f{'A'};
    name = lex_name_in_place();
    lex_skip_name();
    size = f.number();
    lex_skip_name();
    flags_field = f.number();
  }
  const unsigned flags = flags_field & 0xff;

  AreaSegment* seg = new_record<AreaSegment>();
  Area* area = find_recent_area(name);
  if (area) {
    // Start from the last segment appended here; a list that someone else
    // extended since is followed to its end from there.
    AreaSegment* last = area->segments_last ? area->segments_last : area->segments;
    while (last->next) last = last->next;
    last->next = seg;
  } else {
    area = reader_append_area(name);
    area->segments = seg;
  }
  if (area != rs.recent_areas[0]) {
    rs.recent_areas[1] = rs.recent_areas[0];
    rs.recent_areas[0] = area;
  }
  area->segments_last = seg;
  seg->area = area;
  seg->header = rs.current_header;
  seg->size = size;
  if (area->segments == seg)
    area->flags = flags;
  else if (flags != 0 && flags != area->flags)
    link_error("conflicting flags in area '%s'", area->name.c_str());

  Header* h = rs.current_header;
  if (!h) no_header_fatal();
  if (h->areas.size() >= h->n_areas) {
    link_error("header area list overflow");
    link_exit(1);
  }
  table_push(h->areas, h->n_areas, seg);
  rs.current_segment = seg;
}

namespace {

// "S <name> Def<value>" (or Ref, or Equ): the fast path (see above).  The
// general path reads the type by its first letter and passes over the next
// two characters, whatever they are, as this one does.
bool read_plain_symbol(std::string_view* name, int* type, uint32_t* value) {
  const char* p = plain_name_at(lex_state.lex_cursor, name);
  if (!p || p[0] != ' ' || (p[1] != 'D' && p[1] != 'R' && p[1] != 'E') || !p[2] || !p[3])
    return false;
  const char* end = lex_digits_at(p + 4, value);
  if (!end || *end != 0) return false;
  *type = p[1];
  lex_state.lex_cursor = end;
  return true;
}

}  // namespace

// "S <name> Def<value>" / "Ref<value>" / "Equ<value>": the first letter of
// the three-letter type word decides.
void read_symbol_record() {
  std::string_view name;
  int type;
  uint32_t value;
  if (!read_plain_symbol(&name, &type, &value)) {
    FieldReader f{'S'};
    name = lex_name_in_place();
    type = lex_skip_blanks();
    if (type != 'R' && type != 'D' && type != 'E') {
      sym_lookup(name, true);
      link_error("invalid symbol type %c for '%s'", printable(type), std::string(name).c_str());
      link_exit(1);
    }
    lex_getc();
    lex_getc();
    value = f.number();
  }

  Symbol* sym = type == 'R' ? sym_reference(name, value)
                            : sym_define(name, type == 'E', value, rs.current_segment);
  Header* h = rs.current_header;
  if (!h) no_header_fatal();
  if (h->symbols.size() >= h->n_symbols) {
    link_error("header symbol list overflow");
    link_exit(1);
  }
  table_push(h->symbols, h->n_symbols, sym);
}

void read_radix_record(int letter) {
  lex_set_radix(letter == 'X' ? 16 : letter == 'D' ? 10 : 8);
  int c = lex_getc();
  if (c == 'H')
    lex_set_high_byte_first(true);
  else if (c == 'L')
    lex_set_high_byte_first(false);
}

// Pass 2 meets the headers of pass 1 one by one, in the same order.
void next_header_pass2() {
  Header* next = rs.current_header ? rs.current_header->next : rs.header_list;
  if (!next) {
    // Only a file that changed between the passes gets here.
    link_error("more modules in pass 2 than in pass 1: the input changed during the link");
    link_exit(1);
  }
  rs.current_header = next;
}

// The messages of a field that is missing or not a number of the radix (the
// whole field must be digits: "00FF" in radix 10 is not the number 0
// followed by something else).  Answers false.
bool read_record_number_failed(int letter, LexField how, const char* start) {
  if (how == LEX_FIELD_MISSING)
    link_error("'%c' record: missing number", letter);
  else
    link_error("'%c' record: '%s' is not a number of radix %d", letter, field_text(start).c_str(),
               lex_state.radix);
  return false;
}

void reader_reset() { reader_state = ReaderState{}; }

void reader_squeeze_texts() { file_store_squeeze(squeeze_for_pass2); }

void reader_route_letters(bool (*read_in_pass1)(int letter), bool (*read_in_pass2)(int letter)) {
  rs.keep_for_pass2 = true;
  for (int c = 0; c < 256; ++c) {
    rs.pass1_letters[c] = read_in_pass1(c);
    rs.pass2_letters[c] = read_in_pass2(c);
  }
  // Lines of no record (empty, or a comment) are never read.
  for (bool* letters : {rs.pass1_letters, rs.pass2_letters}) {
    letters[0] = false;
    letters[static_cast<unsigned char>(';')] = false;
  }
}

void reader_restart(int pass) {
  rs.pass = pass;
  rs.text = nullptr;
  rs.kept_walk = false;
  rs.keeping = false;
  rs.walk_pos = rs.walk_end = nullptr;
  // Room for the kept lines at once (a line is rarely shorter than eight
  // bytes, and about half the lines are kept): the list would otherwise be
  // copied and grown into fresh pages a dozen times over.
  if (first_pass() && rs.keep_for_pass2 && rs.kept.size == 0)
    line_room(&rs.kept, file_store_state.bytes_read / 16);
  rs.current_input = nullptr;
  rs.started = false;
  rs.current_header = nullptr;
  lex_set_radix(10);
}

namespace {

// Pass 1 notes a line for pass 2 when the routing wants its letter, and
// answers whether pass 1 wants it itself.
bool keep_line(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;  // as lex_record_letter skips them
  const unsigned char letter = static_cast<unsigned char>(*p);
  if (rs.pass2_letters[letter] && rs.keeping) {
    *line_room(&rs.kept, 1) = {static_cast<uint16_t>(line - rs.text->bytes.get()),
                               static_cast<uint16_t>(diag_state.message_line),
                               static_cast<uint16_t>(std::strlen(line))};
    ++rs.kept.size;
  }
  return rs.pass1_letters[letter];
}

// Pass 1's cut of a text whose lines it keeps, from the first line not yet
// cut to the end of the text: the lines of pass 2's records join the kept
// list, the ones of pass 1's its own list, which it then walks.  In a
// many-module link this is every line of pass 1, so the common line, plain
// ASCII text (tabs too) up to its newline, is cut and judged here, a window
// of bytes at a time (candidate_mask), with the cut's state in locals, and
// the records are read after the cut.  Any other line (another control
// byte in it, a byte from 0x80 on, or the last line without its newline)
// goes to cut_line, which judges it as on every walk, and the windows start
// again behind it.  A binary line stops the cut, so that its message comes
// after those of the records before it.
void cut_for_pass1() {
  FileText* const text = rs.text;
  char* const bytes = text->bytes.get();
  char* const limit = bytes + text->size;
  char* p = bytes + rs.text_pos;  // where the next line starts
  int number = rs.cut_lines;
  const size_t most = static_cast<size_t>(limit - p);  // lines
  KeptLine* kept = line_room(&rs.kept, most);
  rs.pass1_lines.size = 0;
  KeptLine* const own_first = line_room(&rs.pass1_lines, most);
  KeptLine* own = own_first;
  // A cut line [start, end) joins the lists that want its letter.  It is
  // stored in both, and counted in those.
  auto take = [&](char* start, char* end) {
    *end = '\0';
    ++number;
    // The letter after blanks, as lex_record_letter takes it; the test
    // for blanks is the rare case's.
    const char* q = start;
    if (static_cast<unsigned char>(*q) <= ' ')
      while (*q == ' ' || *q == '\t') ++q;
    const unsigned char letter = static_cast<unsigned char>(*q);
    const KeptLine line{static_cast<uint16_t>(start - bytes), static_cast<uint16_t>(number),
                        static_cast<uint16_t>(end - start)};
    *kept = line;
    kept += rs.pass2_letters[letter];
    *own = line;
    own += rs.pass1_letters[letter];
  };
  // The line at p, which is no common one; false for a binary line.
  auto take_other = [&]() {
    char* const start = p;
    size_t pos = static_cast<size_t>(start - bytes);
    char* line;
    cut_line(text, &pos, &line);
    p = bytes + pos;
    if (start[0] == 0x01) {  // binary data (see cut_line)
      ++number;
      rs.binary_pending = true;
      return false;
    }
    take(start, start + std::strlen(start));
    return true;
  };
  bool binary = false;
  // The bytes before `from` have had their windows.
  for (char* from = p; from < limit && !binary;) {
    char* const base = from;
    uint64_t mask = limit - base >= 64
                        ? candidate_mask(base)
                        : candidate_mask_tail(bytes, base, static_cast<size_t>(limit - base));
    from = base + 64;
    for (; mask; mask &= mask - 1) {
      char* const end = base + static_cast<unsigned>(std::countr_zero(mask));
      if (*end == '\n') {
        take(p, end);
        p = end + 1;
      } else if (*end != '\t') {
        binary = !take_other();
        from = p;
        break;
      }
    }
  }
  if (p < limit && !binary) take_other();  // the last line, without its newline
  rs.kept.size = static_cast<size_t>(kept - rs.kept.lines.get());
  rs.pass1_lines.size = static_cast<size_t>(own - own_first);
  rs.cut_lines = number;
  rs.text_pos = static_cast<size_t>(p - bytes);
  text->cut_end = static_cast<uint32_t>(rs.text_pos);
  rs.walk_pos = own_first;
  rs.walk_end = own;
  rs.walk_text = bytes;
}

}  // namespace

bool read_line_slow() {
  for (;;) {
    if (rs.walk_pos != rs.walk_end) {  // the first line of a list
      const KeptLine& k = *rs.walk_pos++;
      set_message_line(static_cast<int>(k.line));
      lex_set_text(rs.walk_text + k.offset);
      return true;
    }
    if (rs.kept_walk) {
      close_file();
      continue;
    }
    if (rs.text) {
      char* line;
      if (rs.keeping && rs.text_pos >= rs.text->cut_end) {
        // Pass 1 has read the records of the lines cut so far: the messages
        // from here on name the last of them, the binary line that stopped
        // the cut gets its own, and the rest of the text is cut.
        set_message_line(rs.cut_lines);
        if (rs.binary_pending) {
          rs.binary_pending = false;
          link_error("binary data where a record should be");
        }
        if (rs.text_pos >= rs.text->size) {
          close_file();
          continue;
        }
        cut_for_pass1();
        continue;
      }
      if (read_file_line(&line)) {
        diag_next_line();
        // Where a cut of the rest of the text (a pass 1 over a text cut
        // before) goes on counting.
        rs.cut_lines = diag_state.message_line;
        if (line[0] == 0x01) {  // binary data (see cut_line)
          if (first_pass()) link_error("binary data where a record should be");
          continue;
        }
        if (rs.keep_for_pass2 && first_pass() && !keep_line(line)) continue;
        lex_set_text(line);
        return true;
      }
      close_file();
      continue;
    }
    if (rs.started && !rs.current_input) return false;
    open_next_file();
    if (!rs.text) {
      lex_set_text("");
      return false;
    }
  }
}

Area* find_area(std::string_view name) {
  return static_cast<Area*>(
      nametable_find(&rs.area_index, name.data(), name.size(), name_hash(name.data(), name.size())));
}

Header* reader_append_header() {
  Header* h = new_record<Header>();
  if (rs.header_last)
    rs.header_last->next = h;
  else
    rs.header_list = h;
  rs.header_last = h;
  return h;
}

Area* reader_append_area(std::string_view name) {
  Area* area = new_record<Area>();
  area->name = name.substr(0, LEX_NAME_MAX);
  if (rs.area_last)
    rs.area_last->next = area;
  else
    rs.area_list = area;
  rs.area_last = area;
  const std::string& key = area->name;
  NameSlot* slot = nametable_insert(&rs.area_index, key.data(), key.size(), name_hash(key.data(), key.size()));
  if (!slot->value) {  // the first area of a name keeps it, as before
    slot->value = area;
    slot->name = key.data();
  }
  return area;
}

// The undefined-symbol report walks the modules in reading order, so it
// lives with the reader that holds them.
void sym_report_undefined(FILE* stream) {
  const Area* first_area = reader_state.area_list;
  AreaSegment* first_segment = first_area ? first_area->segments : nullptr;
  // Give an unplaced relocatable symbol a segment so that relocation reads a
  // defined value (without any area in the link it stays without one), and
  // gather the undefined symbols in table order, the order of the report.
  std::vector<const Symbol*> undefined;
  sym_for_each([&](Symbol* s) {
    if (!s->segment && !(s->flags & SYM_ABS)) s->segment = first_segment;
    if (!(s->flags & SYM_DEF)) undefined.push_back(s);
  });
  // Most links have none; only then are all the modules' symbols walked for
  // the modules that refer to each one, in header order and once per
  // reference.
  if (undefined.empty()) return;
  std::unordered_map<const Symbol*, std::vector<const Header*>> referrers;
  for (const Header* h = reader_state.header_list; h; h = h->next)
    for (const Symbol* entry : h->symbols)
      if (entry && !(entry->flags & SYM_DEF)) referrers[entry].push_back(h);

  for (const Symbol* s : undefined) {
    set_message_file(nullptr);
    auto found = referrers.find(s);
    if (found == referrers.end()) continue;
    for (const Header* h : found->second) {
      std::string file = replace_ext(h->module_name.str(), ".o");
      if (stream == stderr) {
        link_error("file '%s': undefined symbol '%s'", file.c_str(), s->name.c_str());
      } else {
        std::fprintf(stream, "file '%s': undefined symbol '%s'\n", file.c_str(), s->name.c_str());
        diag_count_error();
      }
    }
    // The lines above name modules; this one says which files hold them
    // (GNU ld's "referenced from"), as a module of an archive has no file
    // of its own name.
    if (stream == stderr) {
      std::string from;
      const Header* previous = nullptr;
      for (const Header* h : found->second) {
        if (h == previous) continue;
        previous = h;
        if (!from.empty()) from += ", ";
        from += "module '" + h->module_name + "'";
        if (h->file) from += h->file->is_extract ? std::string(" of <library>") : " of '" + h->file->name + "'";
      }
      link_error_detail("'%s' is referenced from %s", s->name.c_str(), from.c_str());
    }
  }
}
