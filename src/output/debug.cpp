// Debug records and the debug information file.
//
// Reading (pass 1).  Each "d" line carries a keyword glued to the letter
// ("dbfile", "dbfunc", "dbline", ...): the first character after the "d" is
// not looked at, the rest of the word selects the record.  The reader keeps a
// current file, function and structure for the whole of pass 1 and hangs each
// record on them:
//
//   dbfile main.c          -> DebugFile on the current area segment
//   dbfunc x _main 0 fI    -> DebugFunction of the current file
//   dbline FFFFFFFF 0      -> DebugLine of the current function (0 ends it)
//   dbsym l i 2 I          -> local / register of the function, or a
//                             static / global of the file
//   dbstruct 4 point       -> DebugStruct of the function, else of the file
//   dbfield 0 x I          -> DebugField of the current structure
//
// Writing (end of link).  Addresses are segment offsets until the writer adds
// the segment's address (and, after compression, maps text addresses through
// the compressor).  Files of the same name (letter case ignored) in the same
// area are merged into one DebugSource by linking their lists, so a source
// that several modules contribute to appears once.  A sample of the output:
//
//   QUILLMARSH DEBUG FORMAT
//   VERSION 1.1
//   CPU MSP430
//   DIR c:\src\          (when the directory changes)
//   FILE main.c
//   FUNC _main 1100 fI
//   BLOCK 5 1100
//   DEFLOCAL i 2 I
//   LINE 5 1100
//   LINE 6 1104
//   FUNCEND 110A
//   DEFGLOBAL _count 200 I
//   START 1100
//
// Records the grammar cannot place are dropped: those the format says need a
// current function or file silently, the rest (a file record before any area
// record, a structure without a function or file, a field without a
// structure, a named function without line records) with a warning naming
// the object file and line.
#include "output/debug.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/optimize.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "output/coff.h"

DebugState debug_state;

void debug_reset() {
  debug_state = DebugState{};
}

namespace {

// "!W file(line): message" with the object file and line being read.
void debug_warning(const char* message) {
  if (diag_state.message_file)
    link_warning("%s(%d): %s\n", diag_state.message_file->c_str(),
                 diag_state.message_line, message);
  else
    link_warning("%s\n", message);
}

template <class T>
void list_append(T*& first, T*& last, T* item) {
  if (last)
    last->next = item;
  else
    first = item;
  last = item;
}

// The rest of the line as a text; a carriage return left by a CRLF line end
// is line-end debris, not part of the text.
std::string read_rest(bool skip_blanks) {
  std::string text;
  read_debug_word(skip_blanks, text, false, SIZE_MAX);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// The tag of a structure text: its last blank-separated word.  A text
// without blanks is all tag.
std::string struct_tag(const std::string& text) {
  size_t end = text.find_last_not_of(" \t");
  if (end == std::string::npos) return std::string();
  size_t start = text.find_last_of(" \t", end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

bool coff_wanted() {
  return (model_state.settings.output_format & FMT_COFF) != 0;
}

// ---- Reading ------------------------------------------------------------

void read_line_record() {
  uint32_t line = lex_number();
  uint32_t address = lex_number();
  DebugFunction* fn = debug_state.current_function;
  if (!fn) return;
  DebugLine* l = &debug_state.line_store.emplace_back();
  l->line = static_cast<int32_t>(line);
  l->address = address;
  list_append(fn->dbline_head, fn->dbline_last, l);
  if (l->line == DEBUG_LINE_FUNC_END) debug_state.current_function = nullptr;
}

void read_sym_record() {
  int kind = lex_skip_blanks();
  std::string name, type;
  read_debug_word(true, name, true);
  uint32_t value = lex_number();
  read_debug_word(true, type, true, DEBUG_TYPE_MAX);

  DebugFunction* fn = debug_state.current_function;
  DebugFile* file = debug_state.current_file;
  bool local = fn && (kind == 'l' || kind == 'r');
  bool file_level = !local && file && (kind == 's' || kind == 'e');
  if (!local && !file_level) return;

  DebugSymbol* s = &debug_state.symbol_store.emplace_back();
  s->kind = static_cast<char>(kind);
  s->name = std::move(name);
  s->value = value;
  s->type = std::move(type);
  if (local) {
    list_append(fn->locals, fn->locals_last, s);
  } else {
    s->segment = reader_state.current_segment;
    list_append(file->symbols, file->symbols_last, s);
  }
}

void read_func_record() {
  int kind = lex_skip_blanks();
  std::string name, type;
  read_debug_word(true, name, true);
  uint32_t address = lex_number();
  read_debug_word(true, type, true, DEBUG_TYPE_MAX);

  DebugFile* file = debug_state.current_file;
  if (!file) return;
  DebugFunction* fn = &debug_state.function_store.emplace_back();
  fn->kind = static_cast<char>(kind);
  fn->name = std::move(name);
  fn->address = address;
  fn->type = std::move(type);
  fn->origin_file = diag_state.message_file.value_or("");
  fn->origin_line = diag_state.message_line;
  list_append(file->functions, file->functions_last, fn);
  debug_state.current_function = fn;
}

void read_file_record() {
  std::string name = read_rest(true);
  AreaSegment* seg = reader_state.current_segment;
  if (!seg) {
    // Nothing to hang it on: its functions and symbols go with it.
    debug_warning("debug file record before any area record dropped");
    debug_state.current_file = nullptr;
    return;
  }
  for (char& c : name)
    if (c == '/') c = '\\';
  DebugFile* f = &debug_state.file_store.emplace_back();
  f->name = std::move(name);
  DebugFile* last = seg == debug_state.files_segment ? debug_state.files_last : segment_debug_files(seg);
  while (last && last->next) last = last->next;  // only a segment met again has to be walked
  if (last)
    last->next = f;
  else
    segment_set_debug_files(seg, f);
  debug_state.files_segment = seg;
  debug_state.files_last = f;
  debug_state.current_file = f;
}

void read_struct_record(bool is_struct) {
  std::string text = read_rest(false);
  DebugFunction* fn = debug_state.current_function;
  DebugFile* file = debug_state.current_file;
  if (!fn && !file) {
    debug_warning(is_struct ? "debug struct record without a function or file dropped"
                            : "debug union record without a function or file dropped");
    debug_state.current_struct = nullptr;
    return;
  }
  DebugStruct* st = &debug_state.struct_store.emplace_back();
  st->is_struct = is_struct;
  st->tag = struct_tag(text);
  st->text = std::move(text);
  if (fn)
    list_append(fn->structs, fn->structs_last, st);
  else
    list_append(file->structs, file->structs_last, st);
  debug_state.current_struct = st;
}

void read_field_record() {
  std::string text = read_rest(false);
  DebugStruct* st = debug_state.current_struct;
  if (!st) {
    debug_warning("debug field record without a struct or union dropped");
    return;
  }
  DebugField* fld = &debug_state.field_store.emplace_back();
  fld->text = std::move(text);
  list_append(st->fields, st->fields_last, fld);
}

void read_stack_record() {
  std::string text = read_rest(false);
  if (DebugFunction* fn = debug_state.current_function) {
    fn->stack = std::move(text);
    fn->has_stack = true;
  }
}

// ---- Fixing addresses and merging sources ---------------------------------

DebugSource* find_source(const Area* area, const DebugFile* f) {
  for (DebugSource* src = debug_state.sources; src; src = src->next)
    if (src->area == area && (src->file == f || names_equal_nocase(src->file->name, f->name)))
      return src;
  return nullptr;
}

template <class T>
void append_list(T*& first, T*& last, T* other_first, T* other_last) {
  if (!other_first) return;
  if (last)
    last->next = other_first;
  else
    first = other_first;
  last = other_last;
}

// The address of a symbol as the layout gave it, before any compression.
bool unmoved_address(const char* name, uint32_t* out) {
  const Symbol* s = sym_lookup(name, false);
  if (!s) return false;
  *out = s->value + (s->segment && !(s->flags & SYM_ABS) ? s->segment->address : 0);
  return true;
}

// The compressor moved only the code between __text_start and __text_end;
// an address outside it (code of the text area before the start symbol, or a
// record pointing past the end) kept its place, and asking the compressor
// about it would abort the finished run.
uint32_t translated(uint32_t address) {
  uint32_t lo, hi;
  if (!unmoved_address("__text_start", &lo) || !unmoved_address("__text_end", &hi)) return address;
  if (address < lo || address > hi) return address;
  return map_text_address(address);
}

uint32_t fixed_address(uint32_t offset, const AreaSegment* seg, bool translate) {
  uint32_t address = offset + seg->address;
  return translate ? translated(address) : address;
}

void fix_area(Area* area) {
  bool translate = model_state.settings.compressed && area->name == "text";
  for (AreaSegment* seg = area->segments; seg; seg = seg->next) {
    for (DebugFile* f = segment_debug_files(seg); f; f = f->next) {
      // The file's own lists, taken before merging may extend them.
      DebugFunction* fn_first = f->functions;
      DebugFunction* fn_last = f->functions_last;
      DebugSymbol* sym_first = f->symbols;
      DebugSymbol* sym_last = f->symbols_last;

      if (DebugSource* src = find_source(area, f)) {
        if (src->file != f) {
          DebugFile* into = src->file;
          append_list(into->functions, into->functions_last, f->functions, f->functions_last);
          append_list(into->symbols, into->symbols_last, f->symbols, f->symbols_last);
          append_list(into->structs, into->structs_last, f->structs, f->structs_last);
        }
      } else {
        DebugSource* fresh = &debug_state.source_store.emplace_back();
        fresh->file = f;
        fresh->area = area;
        list_append(debug_state.sources, debug_state.sources_last, fresh);
      }

      // Every record is fixed once, through the file record that created it.
      for (DebugFunction* fn = fn_first; fn; fn = fn == fn_last ? nullptr : fn->next) {
        fn->address = fixed_address(fn->address, seg, translate);
        for (DebugLine* l = fn->dbline_head; l; l = l->next)
          l->address = fixed_address(l->address, seg, translate);
      }
      for (DebugSymbol* s = sym_first; s; s = s == sym_last ? nullptr : s->next) {
        if (!s->segment) continue;
        s->value += s->segment->address;
        if (translate && s->segment->area && s->segment->area->name == "text")
          s->value = translated(s->value);
      }
    }
  }
}

// ---- Writing --------------------------------------------------------------

void write_symbols(FILE* out, DebugSymbol* list, int level) {
  for (DebugSymbol* s = list; s; s = s->next) {
    if (s->kind == 'l')
      std::fprintf(out, "DEFLOCAL %s %d %s\n", s->name.c_str(), static_cast<int32_t>(s->value),
                   s->type.c_str());
    else if (s->kind == 'r')
      std::fprintf(out, "DEFREG %s %d %s\n", s->name.c_str(), static_cast<int32_t>(s->value),
                   s->type.c_str());
    else
      std::fprintf(out, "DEF%s %s %X %s\n", s->kind == 'e' ? "GLOBAL" : "STATIC", s->name.c_str(),
                   s->value, s->type.c_str());
    if (coff_wanted()) coff_symbol(s->name, s->kind, s->value, s->type, level);
  }
}

void write_structs(FILE* out, DebugStruct* list, int level) {
  if (coff_wanted()) coff_set_struct_scope(level, list);
  for (DebugStruct* st = list; st; st = st->next) {
    const char* word = st->is_struct ? "STRUCT" : "UNION";
    std::fprintf(out, "%s %s\n", word, st->text.c_str());
    for (DebugField* fld = st->fields; fld; fld = fld->next)
      std::fprintf(out, "FIELD %s\n", fld->text.c_str());
    std::fprintf(out, "%sEND\n", word);
    if (coff_wanted()) coff_struct(st);
  }
}

void write_function(FILE* out, const DebugFile* file, DebugFunction* dbfunc) {
  bool coff = coff_wanted();
  // A function's own structure tags become visible with write_structs below;
  // until then the previous function's must not answer lookups.
  if (coff) coff_set_struct_scope(1, nullptr);

  DebugLine* start = dbfunc->dbline_head;
  uint32_t size = dbfunc->dbline_last ? dbfunc->dbline_last->address - dbfunc->address : 0;
  if (dbfunc->name == "?") {
    if (coff && start)
      coff_function(dbfunc->name, start->line, dbfunc->address, dbfunc->type, size);
  } else {
    if (!start) {
      char message[256];
      std::snprintf(message, sizeof message, "function '%.128s' without line records dropped",
                    dbfunc->name.c_str());
      link_warning("%s(%d): %s\n", dbfunc->origin_file.c_str(), dbfunc->origin_line,
                   message);
      return;
    }
    if (start->line != DEBUG_LINE_BLOCK_START) {
      set_message_file(dbfunc->origin_file.c_str());
      set_message_line(dbfunc->origin_line);
      link_error("incorrect debug information file: \"%s\" function: \"%s\"\n", file->name.c_str(),
                 dbfunc->name.c_str());
      consistency_failure("0", "debug", __LINE__);
    }
    LK_CHECK(dbfunc->dbline_head->next, "debug");
    start = start->next;
    std::fprintf(out, "FUNC %s %X %s\n", dbfunc->name.c_str(), dbfunc->address,
                 dbfunc->type.c_str());
    std::fprintf(out, "BLOCK %d %X\n", start->line, start->address);
    if (coff) {
      coff_function(dbfunc->name, start->line, dbfunc->address, dbfunc->type, size);
      coff_block('{', start->line, start->address);
    }
  }

  write_structs(out, dbfunc->structs, 1);
  write_symbols(out, dbfunc->locals, -1);

  if (!start) return;
  int32_t base_line = start->line;
  int32_t last_line = start->line;
  for (DebugLine* dbline = start; dbline; dbline = dbline->next) {
    if (dbline->line > 0) {
      std::fprintf(out, "LINE %d %X\n", dbline->line, dbline->address);
      if (coff) {
        // Unsigned arithmetic: absurd line values wrap instead of overflowing.
        uint32_t relative =
            static_cast<uint32_t>(dbline->line) - static_cast<uint32_t>(base_line) + 1;
        coff_line(static_cast<int32_t>(relative), dbline->address);
      }
      last_line = dbline->line;
    } else if (dbline->line == DEBUG_LINE_BLOCK_END) {
      LK_CHECK(dbline->next, "debug");
      std::fprintf(out, "BLOCKEND %d %X\n", dbline->next->line, dbline->next->address);
      if (coff) coff_block('}', dbline->next->line, dbline->next->address);
    } else if (dbline->line == DEBUG_LINE_FUNC_END) {
      std::fprintf(out, "FUNCEND %X\n", dbline->address);
      if (coff) coff_function_end(last_line);
    }
  }
}

void write_source(FILE* out, const DebugSource* src) {
  const DebugFile* file = src->file;
  const std::string& full = file->name;
  size_t slash = full.rfind('\\');
  std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  if (slash != std::string::npos) {
    std::string dir = full.substr(0, slash + 1);
    if (!names_equal_nocase(dir, debug_state.last_dir)) {
      std::fprintf(out, "DIR %s\n", dir.c_str());
      debug_state.last_dir = dir;
    }
  }
  std::fprintf(out, "FILE %s\n", base.c_str());

  bool coff = coff_wanted();
  if (coff) coff_file_symbol(base);
  write_structs(out, file->structs, 0);
  for (DebugFunction* fn = file->functions; fn; fn = fn->next) write_function(out, file, fn);
  // File-level symbols see the file's structure tags, not the last function's.
  if (coff) coff_set_struct_scope(1, nullptr);
  write_symbols(out, file->symbols, 2);
  if (coff) coff_resolve_tags(false);
}

}  // namespace

void read_debug_word(bool skip_blanks, std::string& buffer, bool stop_at_white, size_t max) {
  buffer.clear();
  int c = skip_blanks ? lex_skip_blanks() : lex_getc();
  while (c != 0) {
    if (stop_at_white && is_white(c)) break;
    if (buffer.size() < max) buffer.push_back(static_cast<char>(c));
    c = lex_getc();
  }
}

void read_debug_record() {
  std::string word;
  read_debug_word(false, word, true);
  if (word.empty()) return;
  // The character after the "d" is not looked at: "dbline" is a line record.
  std::string keyword = word.substr(1);
  if (keyword == "line")
    read_line_record();
  else if (keyword == "sym")
    read_sym_record();
  else if (keyword == "stack")
    read_stack_record();
  else if (keyword == "func")
    read_func_record();
  else if (keyword == "file")
    read_file_record();
  else if (keyword == "struct")
    read_struct_record(true);
  else if (keyword == "union")
    read_struct_record(false);
  else if (keyword == "field")
    read_field_record();
}

void write_debug_to(FILE* out) {
  // Fixing adds segment addresses in place; a second run would add them twice.
  LK_CHECK(!debug_state.written, "debug");
  debug_state.written = true;

  std::fputs("QUILLMARSH DEBUG FORMAT\n", out);
  std::fputs("VERSION 1.1\n", out);
  std::fprintf(out, "CPU %s\n", "MSP430");

  for (Area* area = reader_state.area_list; area; area = area->next) fix_area(area);

  for (const DebugSource* src = debug_state.sources; src; src = src->next) {
    debug_state.writing = src;
    coff_set_source(debug_state.sources, src);
    write_source(out, src);
  }
  debug_state.writing = nullptr;
  coff_set_source(debug_state.sources, nullptr);
  if (coff_wanted()) coff_resolve_tags(true);

  if (const Symbol* start = sym_lookup("__start", false))
    std::fprintf(out, "START %04X\n", sym_value(start));
}

void write_debug_file(const char* base_name) {
  FILE* out = outfile_create_with_ext(base_name, "dbg", OUTPUT_PRODUCT);
  // An exit on the way (a failed address lookup) drops the file.
  std::unique_ptr<FILE, void (*)(FILE*)> drop_on_exit(out, outfile_drop);
  write_debug_to(out);
  outfile_close(drop_on_exit.release());
}
