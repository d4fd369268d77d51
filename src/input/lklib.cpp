// The library pass.
//
// An archive is a plain text file of object modules, each between a ".start"
// and an ".end" line, with no index:
//
//   .start
//   H 1 areas 2 global symbols
//   M strlen
//   S _strlen Def0000
//   S _memchr Ref0000
//   ...
//   .end
//
// Before the two passes every file of the link is read once.  Object files
// contribute the names they reference and define; archives contribute their
// modules with the names each defines and references.  Where several files
// define a name, the first one in link order owns it.  The closure then runs
// from the object files' references through the owning modules' references
// until nothing new is needed, so all archives form one pool regardless of
// the order in which they were named.  The needed modules are copied, in scan
// order, into one temporary object file that joins the end of the list and is
// read by both passes like any other object file.
//
// Only the names that some archive module defines can decide anything, and
// a link of thousands of object files has a library of a few dozen modules.
// So the archives' definitions are entered first, and the object files are
// scanned after every file is read, their symbol lines only looked up among
// those names: an object file's definition of one takes it from the module
// when the object file comes first in the list, a reference marks it wanted.
// No record is made for an object file's symbol line, and the other names
// (nearly all of them) cost a look at their first character, then at their
// first two, or at worst a hash and one probe of a small table.
//
// Every file is read whole, once (lkfile.h), and scanned in memory; lines are
// taken whole, however long, so that the tail of a long line is never taken
// for a record of its own.  An archive is closed as soon as it is read and
// its text is kept until the extraction, which copies the needed modules'
// lines from it.  The temporary file is created with a unique name at once
// and registered for deletion, so no exit path leaves it behind; the passes
// read the bytes written to it from memory.
#include "input/lklib.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/lkdiag.h"
#include "input/foreign.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "model/lkmodel.h"
#include "model/lksym.h"

LibState lib_state;

namespace {

// One line of a text, without its newline.
struct RawLine {
  const char* begin;
  const char* end;
  bool newline;  // the line ended with a newline (not with the text)
};

// The first newline in [p, end), or end.  Inline rather than memchr: the
// lines are short (twenty bytes or so), and for every line of every file the
// call and memchr's own set-up cost more than the search.  Sixteen bytes at
// a time where SSE2 is there (every x86-64).
const char* find_newline(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    if (found) return p + std::countr_zero(found);
    p += 16;
  }
#endif
  while (p < end && *p != '\n') ++p;
  return p;
}

// Cursor over the lines of a text, split at newlines only.
struct LineCursor {
  const char* pos;
  const char* end;

  bool next(RawLine* line) {
    if (pos >= end) return false;
    const char* nl = find_newline(pos, end);
    line->begin = pos;
    line->end = nl;
    line->newline = nl != end;
    pos = nl != end ? nl + 1 : end;
    return true;
  }
};

LineCursor cursor_of(const FileText* text) { return LineCursor{text->bytes.get(), text->bytes.get() + text->size}; }

// Whether the line starts with the literal `prefix`.  Its length is known
// here, so the comparison is a few loads rather than a strlen and a memcmp
// for every line of every archive.
template <size_t N>
bool line_starts_with(const RawLine& line, const char (&prefix)[N]) {
  constexpr size_t n = N - 1;
  return static_cast<size_t>(line.end - line.begin) >= n && std::memcmp(line.begin, prefix, n) == 0;
}

// A symbol entry of the pass, zero-filled (see LibState::symbol_blocks).
// Under AddressSanitizer every entry is a record of its own, as every record
// is, so that a write past one is caught.
LibSymbol* new_lib_symbol() {
  if (DIAG_RECORD_OWN_BLOCKS) return new_record<LibSymbol>();
  static_assert(std::is_trivially_destructible_v<LibSymbol>, "the blocks are freed without destructors");
  constexpr size_t BLOCK = 64 * 1024;
  LibState& ls = lib_state;
  if (ls.symbol_block_left == 0) {
    ls.symbol_blocks.emplace_back(new unsigned char[BLOCK]);
    ls.symbol_block_left = BLOCK / sizeof(LibSymbol);
  }
  unsigned char* block = ls.symbol_blocks.back().get();
  const size_t index = BLOCK / sizeof(LibSymbol) - ls.symbol_block_left--;
  return new (block + index * sizeof(LibSymbol)) LibSymbol{};
}

// "S", white space, the name, white space, the type word.  Answers nullptr for
// a line without a name.
LibSymbol* read_symbol_line(const RawLine& line) {
  const char* i = line.begin + 1;
  const char* n = line.end;
  while (i < n && is_white(*i)) ++i;
  const char* start = i;
  while (i < n && !is_white(*i)) ++i;
  if (i == start) return nullptr;
  LibSymbol* s = new_lib_symbol();
  s->name = std::string_view(start, std::min<size_t>(static_cast<size_t>(i - start), LEX_NAME_MAX));
  while (i < n && is_white(*i)) ++i;
  s->kind = i < n && *i == 'R' ? LIB_REFERENCE : LIB_DEFINITION;
  return s;
}

std::string_view file_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Reads a file of the list whole, by its own name; a directory counts as
// unreadable.  (The name lies in the run's records, zero-terminated: no copy
// of it is made for the read.)
const FileText* read_input(const InputFile* f) { return file_store_read(f, f->name.c_str(), f->name.size()); }

const FileText* read_archive(const InputFile* f) {
  if (const FileText* t = read_input(f)) return t;
  const std::string& dir = model_state.settings.library_dir;
  if (dir.empty()) return nullptr;
  std::string_view name = f->name;
  std::string_view rest = !name.empty() && (name[0] == '/' || name[0] == '\\') ? name.substr(1) : name;
  std::string path = dir;
  path += rest;
  return file_store_read(f, path);
}

// The file of extracted modules, created empty with a unique name.
void make_temp_file() {
  // The first of TMPDIR, TMP, TEMP and TEMPDIR that is set, when it leads
  // to a directory; else /tmp.
  std::string dir = "/tmp";
  for (const char* var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = secure_getenv(var)) {
      dir = *value && path_is_directory(value) ? value : "/tmp";
      break;
    }
  }
  std::string templ = dir.back() == '/' ? dir + "norvel-lib-XXXXXX" : dir + "/norvel-lib-XXXXXX";
  std::string name = templ;
  int fd = diag_create_temp_file(name);
  if (fd < 0) {
    link_error("can't open temporary file '%s'", templ.c_str());
    return;
  }
  lib_state.temp_name = name;
  lib_state.temp_fd = fd;
}

InputFile* append_extract_entry(InputFile** list) {
  InputFile* entry = new_record<InputFile>();
  entry->name = lib_state.temp_name;
  entry->is_extract = true;
  InputFile** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  return entry;
}

// The key of the first two characters of a name (the second one zero for a
// name of one character) in LibState::definition_starts.
unsigned name_start_key(unsigned char first, unsigned char second) {
  return (first * 64u + second) % LIB_START_KEYS;
}

}  // namespace

void lib_reset() {
  if (lib_state.temp_fd >= 0) close(lib_state.temp_fd);
  lib_state = LibState{};
}

unsigned lib_hash(std::string_view name) {
  unsigned sum = 0;
  for (unsigned char c : name) sum += c;
  return sum % LIB_HASH_SIZE;
}

LibSymbol* lib_find_definition(std::string_view name) {
  return static_cast<LibSymbol*>(nametable_find(&lib_state.definition_index, name.data(), name.size(),
                                                name_hash(name.data(), name.size())));
}

void lib_add_definition(LibSymbol* entry, LibModule* module) {
  std::string_view name = entry->name;
  NameSlot* slot = nametable_insert(&lib_state.definition_index, name.data(), name.size(),
                                    name_hash(name.data(), name.size()));
  if (slot->value) return;
  slot->value = entry;
  entry->module = module;
  const unsigned key = name_start_key(name.empty() ? 0 : static_cast<unsigned char>(name[0]),
                                      name.size() < 2 ? 0 : static_cast<unsigned char>(name[1]));
  lib_state.definition_starts[key / 64] |= uint64_t{1} << (key % 64);
  if (!name.empty()) {
    const auto first = static_cast<unsigned char>(name[0]);
    lib_state.definition_firsts[first / 64] |= uint64_t{1} << (first % 64);
  }
  LibSymbol*& head = lib_state.definitions[lib_hash(entry->name)];
  entry->next = head;
  head = entry;
}

namespace {

#if defined(__SSE2__)
// The bits of the 32 bytes from p on that are an 'S' just after a newline
// (bit k for p[k]); reads p[-1] to p[31].
inline uint32_t symbol_line_starts(const char* p) {
  const __m128i nl = _mm_set1_epi8('\n'), letter = _mm_set1_epi8('S');
  auto half = [&](const char* q) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, letter), _mm_cmpeq_epi8(before, nl))));
  };
  return half(p) | half(p + 16) << 16;
}
#endif

// The line starts of [begin, end) that hold an 'S' (lines split at newlines
// only), visited in order: visit(p) with p at the 'S'.  The symbol lines are
// a third of an object file's lines and its shortest; the text and
// relocation lines between them are skipped 32 bytes at a time where SSE2
// is there, testing each byte and the one before it at once.  The bytes
// after the last whole block are taken as the 32 bytes that end the text,
// less those already seen, rather than one by one: an object file of a
// compiler is a few hundred bytes, and that tail was a good part of it.
template <class Visit>
void for_each_symbol_line(const char* begin, const char* end, const Visit& visit) {
  if (begin == end) return;
  if (begin[0] == 'S') visit(begin);
  const char* p = begin + 1;
#if defined(__SSE2__)
  if (end - begin > 32) {
    for (; end - p >= 32; p += 32)
      for (uint32_t found = symbol_line_starts(p); found; found &= found - 1) visit(p + std::countr_zero(found));
    if (p < end) {
      // last - 1 is within the text, and p - last is 1 to 31.
      const char* const last = end - 32;
      uint32_t found = symbol_line_starts(last) & (~uint32_t{0} << (p - last));
      for (; found; found &= found - 1) visit(last + std::countr_zero(found));
    }
    return;
  }
#endif
  for (; p < end; ++p)
    if (*p == 'S' && p[-1] == '\n') visit(p);
}

// Blanks within a line: white space other than its newline.
bool is_blank(char c) { return c != '\n' && is_white(c); }

}  // namespace

namespace {

// The rest of an object file's symbol line whose name's first character
// some archive's definition has: `name` is where the name starts.  Apart
// from the scan, which rejects nearly every line before this, so that the
// scan's loop keeps its few values in registers.
[[gnu::noinline]] void take_symbol_line(const char* name, const char* end, size_t position,
                                        std::vector<LibSymbol*>* wanted) {
  const unsigned char second = name + 1 < end && !is_white(name[1]) ? static_cast<unsigned char>(name[1]) : 0;
  const unsigned key = name_start_key(static_cast<unsigned char>(*name), second);
  if (!(lib_state.definition_starts[key / 64] >> (key % 64) & 1)) return;
  const char* i = name;
  while (i < end && !is_white(*i)) ++i;
  const size_t length = std::min<size_t>(static_cast<size_t>(i - name), LEX_NAME_MAX);
  auto* def = static_cast<LibSymbol*>(
      nametable_find(&lib_state.definition_index, name, length, name_hash(name, length)));
  if (!def || !def->module) return;
  while (i < end && is_blank(*i)) ++i;
  if (i < end && *i == 'R') {
    if (!def->wanted) {
      def->wanted = true;
      wanted->push_back(def);
    }
  } else if (position < def->module->objects_before) {
    def->module = nullptr;  // this object file came first: the name is its own
  }
}

}  // namespace

void lib_scan_object(const FileText* text, size_t position, std::vector<LibSymbol*>* wanted) {
  if (lib_state.definition_index.count == 0) return;
  const char* const end = text->bytes.get() + text->size;
  const uint64_t* const firsts = lib_state.definition_firsts;
  // As read_symbol_line reads it: "S", blanks, the name, blanks, the type
  // word, whose "R" makes a reference.  Inlined into the scan: as a call it
  // cost a quarter of the scan again.  Nearly every line has one blank
  // before its name, taken without the loop.
  for_each_symbol_line(text->bytes.get(), end, [end, firsts, position, wanted](const char* i)
                                                   __attribute__((always_inline)) {
    ++i;
    if (end - i >= 2 && *i == ' ' && !is_white(i[1])) {
      ++i;
    } else {
      while (i < end && is_blank(*i)) ++i;
      if (i == end || is_white(*i)) return;  // no name (a newline is white)
    }
    const auto first = static_cast<unsigned char>(*i);
    if (firsts[first / 64] >> (first % 64) & 1) take_symbol_line(i, end, position, wanted);
  });
}

void lib_read_archive(const FileText* text) {
  LineCursor lines = cursor_of(text);
  RawLine line;
  for (;;) {
    if (!lines.next(&line)) return;
    if (!line_starts_with(line, ".start")) {
      link_error("bad library file, module start expected");
      if (const char* hint = foreign_format_of(line.begin, static_cast<size_t>(line.end - line.begin)))
        link_error_detail("%s %s", diag_state.message_file ? diag_state.message_file->c_str() : "the file", hint);
      return;
    }
    LibModule* m = new_record<LibModule>();
    m->offset = static_cast<size_t>(lines.pos - text->bytes.get());
    m->file = text;
    m->objects_before = lib_state.objects.size();
    bool have_header = false, have_name = false, complete = false;
    while (!complete) {
      if (!lines.next(&line)) {
        link_error("bad library file, module end expected '%s'", m->name.c_str());
        return;
      }
      switch (line.begin == line.end ? '\0' : line.begin[0]) {
        case 'S':
          if (LibSymbol* s = read_symbol_line(line)) {
            if (s->kind == LIB_REFERENCE) {
              s->next = m->references;
              m->references = s;
            } else {
              // Before the header line there is no module to own the name.
              lib_add_definition(s, have_header ? m : nullptr);
            }
          }
          break;
        case 'H': have_header = true; break;
        case 'M': {
          const char* i = line.begin + 1;
          while (i < line.end && (*i == ' ' || *i == '\t')) ++i;
          std::string name(i, line.end);
          if (!line.newline) {
            link_error("incorrect module name format '%s'", name.c_str());
            return;
          }
          if (!name.empty() && name.back() == '\r') name.pop_back();
          m->name = name;
          have_name = true;
          break;
        }
        default:
          if (line_starts_with(line, ".end")) {
            complete = true;
            m->end = static_cast<size_t>(line.begin - text->bytes.get());
          }
          break;
      }
    }
    if (!have_header) {
      link_error("missing header");
      return;
    }
    if (!have_name) {
      link_error("missing module");
      return;
    }
    if (lib_state.modules_last)
      lib_state.modules_last->next = m;
    else
      lib_state.modules = m;
    lib_state.modules_last = m;
  }
}

void lib_mark_needed(LibSymbol* references) {
  // Depth first, with an explicit stack so that long chains of modules that
  // need each other cannot exhaust the call stack.
  std::vector<LibSymbol*> pending{references};
  while (!pending.empty()) {
    LibSymbol* r = pending.back();
    if (!r) {
      pending.pop_back();
      continue;
    }
    pending.back() = r->next;
    LibSymbol* def = lib_find_definition(r->name);
    if (def && def->module && !def->module->needed) {
      def->module->needed = true;
      pending.push_back(def->module->references);
    }
  }
}

std::string lib_extract() {
  // A module's lines go over unchanged, newlines and all, up to its ".end"
  // line: one piece of its archive's text.
  size_t size = 0;
  for (const LibModule* m = lib_state.modules; m; m = m->next)
    if (m->needed) size += m->end - m->offset;
  std::string out;
  out.reserve(size);
  for (const LibModule* m = lib_state.modules; m; m = m->next)
    if (m->needed) out.append(m->file->bytes.get() + m->offset, m->end - m->offset);
  return out;
}

void lib_pass(InputFile** list) {
  size_t files = 1;  // and the extract file
  for (const InputFile* f = *list; f; f = f->next) ++files;
  file_store_reserve(files);
  // A compiler's module has some two global symbols; the index that pass 1
  // fills is sized for them at once rather than doubled again and again.
  sym_reserve(2 * files);
  lib_state.objects.reserve(files);
  for (InputFile** link = list; *link;) {
    InputFile* f = *link;
    change_message_file(nullptr);
    std::string_view ext = file_extension(f->name);
    if (ext == "o" || ext == "O") {
      // The text stays in memory for the two passes; its symbol lines are
      // read once all the archives are.
      if (const FileText* text = read_input(f))
        lib_state.objects.push_back(text);
      else
        link_error("can't open file '%s'", f->name.c_str());
      link = &f->next;
    } else if (ext == "a" || ext == "A") {
      if (const FileText* text = read_archive(f)) {
        lib_state.archives.push_back(f);
        change_message_file(f->name.c_str());
        lib_read_archive(text);
        *link = f->next;  // the archive leaves the list
        if (lib_state.temp_name.empty() && lib_state.temp_fd < 0) make_temp_file();
      } else {
        link_error("can't open file '%s'", f->name.c_str());
        link = &f->next;
      }
    } else {
      link_error("unknown file type '%s'", f->name.c_str());
      if (const char* hint = foreign_format_hint(f->name)) link_error_detail("%s %s", f->name.c_str(), hint);
      link = &f->next;
    }
    if (diag_state.error_count > 0) break;
  }
  // Every input is read; its directory's descriptor is not needed any more.
  input_directory_release();

  if (diag_state.error_count == 0 && !lib_state.temp_name.empty()) {
    InputFile* entry = append_extract_entry(list);
    std::vector<LibSymbol*> wanted;
    for (size_t k = 0; k < lib_state.objects.size(); ++k) lib_scan_object(lib_state.objects[k], k, &wanted);
    // Only now is it known which wanted names stayed with their modules.
    for (LibSymbol* def : wanted) {
      if (def->module && !def->module->needed) {
        def->module->needed = true;
        lib_mark_needed(def->module->references);
      }
    }
    const int fd = lib_state.temp_fd;
    if (fd < 0) {
      link_error("can't open temporary file '%s'", lib_state.temp_name.c_str());
    } else {
      lib_state.temp_fd = -1;
      std::string text = lib_extract();
      // The whole text in one write(), straight from the string: no stream
      // and no buffer of its own.
      bool written = true;
      for (size_t done = 0; written && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          written = false;
        else
          done += static_cast<size_t>(n);
      }
      if (::close(fd) != 0 && errno != EINTR) written = false;
      if (!written) link_error("can't write temporary file '%s'", lib_state.temp_name.c_str());
      // The passes read what was written, without reading the file back.
      file_store_put(entry, text);
    }
  }
  // The modules are copied; the archives' texts are not needed any more,
  // nor is anything that points into them: the symbol entries' names.
  for (LibModule* m = lib_state.modules; m; m = m->next) {
    m->file = nullptr;
    m->references = nullptr;
  }
  for (LibSymbol*& head : lib_state.definitions) head = nullptr;
  nametable_reset(&lib_state.definition_index);
  std::vector<std::unique_ptr<unsigned char[]>>().swap(lib_state.symbol_blocks);
  lib_state.symbol_block_left = 0;
  for (uint64_t& bits : lib_state.definition_starts) bits = 0;
  for (uint64_t& bits : lib_state.definition_firsts) bits = 0;
  lib_state.objects = {};
  for (const InputFile* f : lib_state.archives) file_store_drop(f);
  lib_state.archives.clear();
  // The messages that follow (creating the outputs) are about no archive.
  set_message_file(nullptr);
  if (diag_state.error_count > 0) link_exit(1);
}
