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
// Lines are read whole, however long, so that the tail of a long line is never
// taken for a record of its own.  The temporary file is created with a unique
// name at once and registered for deletion, so no exit path leaves it behind.
#include "input/lklib.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/lkdiag.h"
#include "input/lklex.h"
#include "model/lkmodel.h"

LibState lib_state;

namespace {

// Archives are read through a buffer of this size.
constexpr size_t ARCHIVE_BUFFER = 4096;

// Reads one whole line into `line`, its newline included when there is one.
// False at the end of the file.
bool read_raw_line(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') return true;
  }
  return !line.empty();
}

// "S", white space, the name, white space, the type word.  Answers nullptr for
// a line without a name.
LibSymbol* read_symbol_line(const std::string& line) {
  size_t i = 1, n = line.size();
  while (i < n && is_white(line[i])) ++i;
  size_t start = i;
  while (i < n && !is_white(line[i])) ++i;
  if (i == start) return nullptr;
  LibSymbol* s = new_record<LibSymbol>();
  s->name = line.substr(start, std::min<size_t>(i - start, LEX_NAME_MAX));
  while (i < n && is_white(line[i])) ++i;
  s->kind = i < n && line[i] == 'R' ? LIB_REFERENCE : LIB_DEFINITION;
  return s;
}

std::string file_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Opens a file of the list for reading; a directory counts as unopenable.
FILE* open_input(const std::string& name) {
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec)) return nullptr;
  return std::fopen(name.c_str(), "rb");
}

FILE* open_archive(const std::string& name) {
  if (FILE* f = open_input(name)) return f;
  const std::string& dir = model_state.settings.library_dir;
  if (dir.empty()) return nullptr;
  std::string rest = !name.empty() && (name[0] == '/' || name[0] == '\\') ? name.substr(1) : name;
  return open_input(dir + rest);
}

// The file of extracted modules, created empty with a unique name.
void make_temp_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / "norvel-lib-XXXXXX").string();
  std::string name = templ;
  int fd = diag_create_temp_file(name);
  if (fd < 0) {
    link_error("can't open temporary file '%s'", templ.c_str());
    return;
  }
  lib_state.temp_name = name;
  lib_state.temp_fd = fd;
}

void append_extract_entry(InputFile** list) {
  InputFile* entry = new_record<InputFile>();
  entry->name = lib_state.temp_name;
  entry->is_extract = true;
  InputFile** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
}

}  // namespace

void lib_reset() {
  for (FILE* f : lib_state.archives) std::fclose(f);
  if (lib_state.temp_fd >= 0) close(lib_state.temp_fd);
  lib_state = LibState{};
}

unsigned lib_hash(const std::string& name) {
  unsigned sum = 0;
  for (unsigned char c : name) sum += c;
  return sum % LIB_HASH_SIZE;
}

LibSymbol* lib_find_definition(const std::string& name) {
  auto it = lib_state.definition_index.find(name);
  return it == lib_state.definition_index.end() ? nullptr : it->second;
}

void lib_add_definition(LibSymbol* entry, LibModule* module) {
  if (lib_find_definition(entry->name)) return;
  entry->module = module;
  LibSymbol*& head = lib_state.definitions[lib_hash(entry->name)];
  entry->next = head;
  head = entry;
  lib_state.definition_index.emplace(entry->name, entry);
}

void lib_scan_object(FILE* f) {
  std::string line;
  while (read_raw_line(f, line)) {
    if (line[0] != 'S') continue;
    LibSymbol* s = read_symbol_line(line);
    if (!s) continue;
    if (s->kind == LIB_REFERENCE) {
      s->next = lib_state.references;
      lib_state.references = s;
    } else {
      lib_add_definition(s, nullptr);
    }
  }
}

void lib_read_archive(FILE* f) {
  std::string line;
  for (;;) {
    if (!read_raw_line(f, line)) return;
    if (!starts_with(line, ".start")) {
      link_error("bad library file, module start expected");
      return;
    }
    LibModule* m = new_record<LibModule>();
    m->offset = std::ftell(f);
    m->file = f;
    bool have_header = false, have_name = false, complete = false;
    while (!complete) {
      if (!read_raw_line(f, line)) {
        link_error("bad library file, module end expected '%s'", m->name.c_str());
        return;
      }
      switch (line[0]) {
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
          size_t i = 1;
          while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
          std::string name = line.substr(i);
          if (name.empty() || name.back() != '\n') {
            link_error("incorrect module name format '%s'", name.c_str());
            return;
          }
          name.pop_back();
          if (!name.empty() && name.back() == '\r') name.pop_back();
          m->name = name;
          have_name = true;
          break;
        }
        default:
          if (starts_with(line, ".end")) complete = true;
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

void lib_extract(FILE* out) {
  std::string line;
  for (LibModule* m = lib_state.modules; m; m = m->next) {
    if (!m->needed) continue;
    if (std::fseek(m->file, m->offset, SEEK_SET) != 0) {
      link_error("can't read library module '%s'", m->name.c_str());
      return;
    }
    while (read_raw_line(m->file, line) && !starts_with(line, ".end"))
      std::fwrite(line.data(), 1, line.size(), out);
  }
}

void lib_pass(InputFile** list) {
  for (InputFile** link = list; *link;) {
    InputFile* f = *link;
    set_message_file(nullptr);
    std::string ext = file_extension(f->name);
    if (ext == "o" || ext == "O") {
      if (FILE* in = open_input(f->name)) {
        lib_scan_object(in);
        std::fclose(in);
      } else {
        link_error("can't open file '%s'", f->name.c_str());
      }
      link = &f->next;
    } else if (ext == "a" || ext == "A") {
      if (FILE* in = open_archive(f->name)) {
        lib_state.archives.push_back(in);
        set_message_file(f->name.c_str());
        std::setvbuf(in, nullptr, _IOFBF, ARCHIVE_BUFFER);
        lib_read_archive(in);
        *link = f->next;  // the archive leaves the list
        if (lib_state.temp_name.empty() && lib_state.temp_fd < 0) make_temp_file();
      } else {
        link_error("can't open file '%s'", f->name.c_str());
        link = &f->next;
      }
    } else {
      link_error("unknown file type '%s'", f->name.c_str());
      link = &f->next;
    }
    if (diag_state.error_count > 0) break;
  }

  if (diag_state.error_count == 0 && !lib_state.temp_name.empty()) {
    append_extract_entry(list);
    lib_mark_needed(lib_state.references);
    FILE* out = fdopen(lib_state.temp_fd, "wb");
    if (!out) {
      link_error("can't open temporary file '%s'", lib_state.temp_name.c_str());
    } else {
      lib_state.temp_fd = -1;  // owned by the stream now
      lib_extract(out);
      if (std::fclose(out) != 0)
        link_error("can't write temporary file '%s'", lib_state.temp_name.c_str());
    }
  }
  // The messages that follow (creating the outputs) are about no archive.
  set_message_file(nullptr);
  if (diag_state.error_count > 0) link_exit(1);
}
