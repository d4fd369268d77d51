// Option parsing: the settings of the run from the environment, option
// files and the command line, and the list of files to link.
//
// Settings come from three places, in this order, so that the last occurrence
// of an option wins: the environment variable ZRV430_LINKER_OPTS, the command
// line, and option files ("@file", or "@-file" to delete the file when the run
// ends).  An option file is replaced by its words in place, and the search
// starts again, so option files may name further option files.  Each inserted
// word remembers which file it came from; a file that would be expanded
// inside its own expansion stops the run instead of growing the list forever.
// Options are one letter after "-"; the words after "--" are the compressor's
// strong mode (--compress=max, --compress-strategies=LIST, parsed by its unit).
#include "driver/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <limits>
#include <memory>
#include <string_view>

#include "base/lkdiag.h"
#include "compress/optmax.h"
#include "input/lklex.h"
#include "link/lkarea.h"
#include "link/lkexpr.h"
#include "model/lkmodel.h"

namespace {

// All option files together may not grow the argument list beyond this; it
// bounds the work of files that name each other many times over.
constexpr size_t MAX_TOTAL_WORDS = 65536;

const char* const USAGE_TEXT =
    "Usage: [options] file [file ...] [-l<f>]\n"
    "  -btext: expression\n"
    "  -bdata: expression\n"
    "  -b<name>: expression\n"
    "  -d   global symbol = expression\n"
    "  -F<pat>: fill unused memory with <pat>\n"
    "  -f<format>: -fmots19 | -fintelhex | -fcoff | -fihx_coff\n"
    "  -L<dir> library search path\n"
    "  -l<f> Search library archive lib<f>.a\n"
    "  -m   Generate map file as <file>.mp\n"
    "  -o<file> Name output file\n"
    "  -R   do not link in startup or library file\n"
    "  @<file> Obtain options from file\n";

bool is_separator(char c) { return c == '/' || c == '\\'; }

[[noreturn]] void argument_overflow() {
  std::fputs("argument table overflow\n", stderr);
  link_exit(1);
}

// Reads one whole line, without its newline; false at the end of the file.
bool read_text_line(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
  return !line.empty();
}

// A name that stands on its own rather than inside the library directory.
bool is_absolute_path(const std::string& name) {
  return (!name.empty() && (is_separator(name[0]) || name[0] == '.')) ||
         (name.size() >= 2 && name[1] == ':');
}

bool file_readable(const std::string& path) {
  if (path_is_directory(path)) return false;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The identity of an option file for the self-inclusion check.
std::string file_identity(const std::string& name) {
  std::string p = path_weakly_canonical(name);
  return p.empty() ? name : p;
}

// -o: the value cut before its last "." when that dot belongs to the file
// name itself, so "../out/prog" keeps its directory and stays whole.
std::string output_base(const std::string& value) {
  size_t dot = value.rfind('.');
  if (dot == std::string::npos) return value;
  for (size_t i = dot + 1; i < value.size(); ++i)
    if (is_separator(value[i])) return value;
  return value.substr(0, dot);
}

// The first file argument names the outputs: its file-name part cut before
// its first ".", in the directory the argument names ("src/main.o" ->
// "src/main", "main.o" -> "main"), so that a dot of a directory name such as
// "proj.v2/" or "./" never cuts the name short.
std::string default_base(const std::string& name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i)
    if (is_separator(name[i])) start = i + 1;
  size_t dot = name.find('.', start);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Appends a file argument at *tail, the end of the list, which it advances:
// walking the list for each of thousands of files would make the parse
// quadratic.  The name's characters go straight into the record.
void file_argument(std::string_view name, InputFile**& tail) {
  LinkSettings& s = model_state.settings;
  if (!s.base_named) s.base_name = default_base(std::string(name));
  s.base_named = true;
  InputFile* f = new_record<InputFile>();
  f->name = name;
  *tail = f;
  tail = &f->next;
}

// Reads -F's value: an optional sign, then hexadecimal after 0x, octal after
// a leading 0, decimal otherwise.  Only the low byte is used later.
uint32_t parse_fill(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int radix = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      digit_value(i + 2 < text.size() ? text[i + 2] : 0, 16) >= 0) {
    radix = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    radix = 8;
  }
  uint32_t value = 0;
  for (int d; i < text.size() && (d = digit_value(static_cast<unsigned char>(text[i]), radix)) >= 0; ++i)
    value = value * static_cast<uint32_t>(radix) + static_cast<uint32_t>(d);
  return negative ? 0u - value : value;
}

// -g's attached text as a decimal number; text that is not one gives 0.
int parse_debug_level(const std::string& text) {
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<long long>(value * 10 + (c - '0'), std::numeric_limits<int>::max());
  }
  return static_cast<int>(value);
}

void set_output_format(const std::string& value) {
  unsigned& fmt = model_state.settings.output_format;
  if (value == "mots19")
    fmt = FMT_S19;
  else if (value == "intelhex")
    fmt = FMT_HEX;
  else if (value == "coff")
    fmt = FMT_COFF;
  else if (value == "ihx_coff")
    fmt = FMT_HEX | FMT_COFF;
  else if (value == "elf")
    fmt = FMT_ELF;
  else if (value == "ihx_elf")
    fmt = FMT_HEX | FMT_ELF;
  else {
    link_error("unknown output format: %s", value.c_str());
    print_usage();
  }
}

// The long options: new settings beside the letters of the classic ones.
void long_option(const std::string& arg) {
  LinkSettings& s = model_state.settings;
  size_t eq = arg.find('=');
  std::string name = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
  if (name == "--report" && !value.empty()) {
    s.report_files.push_back(value);
  } else if (name == "--ram-end" && !value.empty()) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    if (*end != '\0' || value[0] == '-' || v > 0x10000) {
      link_error("bad RAM end '%s' (an address up to 0x10000)", value.c_str());
      link_exit(1);
    }
    s.ram_end = static_cast<int64_t>(v);
  } else if (optmax_parse_option(arg, &s.compress_strategies)) {  // --compress=max, --compress-strategies=LIST
    s.compress = s.compress_max = true;
  } else {
    print_usage();
  }
}

}  // namespace

void print_usage() {
  std::fputs(USAGE_TEXT, stdout);
  std::fflush(stdout);
  link_exit(1);
}

void split_words(const std::string& text, std::vector<std::string>& table) {
  size_t i = 0, n = text.size();
  for (;;) {
    while (i < n && is_white(text[i])) ++i;
    if (i >= n) return;
    if (table.size() >= MAX_WORDS) argument_overflow();
    size_t start = i;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) {
        // No closing quote: the word runs to the end and keeps its quote.
        table.push_back(text.substr(start));
        return;
      }
      table.push_back(text.substr(start + 1, close - start - 1));
      i = close + 1;
      continue;
    }
    while (i < n && !is_white(text[i]) && text[i] != '"') ++i;
    table.push_back(text.substr(start, i - start));
  }
}

std::vector<std::string> add_env_options(std::vector<std::string> args) {
  if (const char* lib = std::getenv("ZRV_LIB")) model_state.settings.library_dir = lib;
  const char* opts = std::getenv("ZRV430_LINKER_OPTS");
  if (!opts) return args;
  std::string value = opts;
  // A value quoted as a whole loses its outer quotes.
  if (!value.empty() && value[0] == '"') value = value.size() >= 2 ? value.substr(1, value.size() - 2) : "";
  std::vector<std::string> words;
  split_words(value, words);
  std::vector<std::string> result;
  result.reserve(args.size() + words.size());
  if (!args.empty()) result.push_back(std::move(args[0]));
  result.insert(result.end(), words.begin(), words.end());
  if (args.size() > 1)
    result.insert(result.end(), std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  return result;
}

std::vector<std::string> expand_option_files(std::vector<std::string> args) {
  struct Word {
    std::string text;
    int origin;  // index into `files`, -1 for the command line and environment
  };
  struct OptionFile {
    std::string identity;
    int parent;
  };
  // Most links name no option file: the words go back as they came, without
  // being moved into the table of origins and out again one by one.
  if (std::none_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                   [](const std::string& a) { return !a.empty() && a[0] == '@'; }))
    return args;
  std::vector<Word> words;
  std::vector<OptionFile> files;
  words.reserve(args.size());
  for (auto& a : args) words.push_back({std::move(a), -1});

  for (size_t i = 1; i < words.size();) {
    if (words[i].text.empty() || words[i].text[0] != '@') {
      ++i;
      continue;
    }
    const std::string& arg = words[i].text;
    bool delete_after = arg.size() > 1 && arg[1] == '-';
    std::string name = arg.substr(delete_after ? 2 : 1);
    size_t replaced = 1;
    if (name.empty()) {
      if (i + 1 >= words.size()) {
        link_error("missing option file name after '%s'", arg.c_str());
        link_exit(1);
      }
      name = words[i + 1].text;
      replaced = 2;
    }

    std::string identity = file_identity(name);
    for (int o = words[i].origin; o >= 0; o = files[o].parent) {
      if (files[o].identity == identity) {
        link_error("option file '%s' includes itself", name.c_str());
        link_exit(1);
      }
    }

    FILE* f = std::fopen(name.c_str(), "r");
    if (!f || path_is_directory(name)) {
      if (f) std::fclose(f);
      std::fprintf(stderr, "can't open file %s\n", name.c_str());
      link_exit(1);
    }
    // "@-" asks for the file to go at the end of the run whatever happens,
    // also when its own words overflow the table; an overflow closes it too.
    // Only the file read goes: should the name lead elsewhere by then (an
    // output written under it, a file put in its place) it stays.
    if (delete_after) {
      struct stat st;
      if (fstat(fileno(f), &st) == 0) diag_delete_at_exit_if_same(name, st.st_dev, st.st_ino);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> close_on_exit(f, std::fclose);
    std::vector<std::string> table;
    std::string line;
    while (read_text_line(f, line)) split_words(line, table);
    close_on_exit.reset();

    int origin = static_cast<int>(files.size());
    files.push_back({identity, words[i].origin});
    std::vector<Word> inserted;
    inserted.reserve(table.size());
    for (auto& w : table) inserted.push_back({std::move(w), origin});
    words.erase(words.begin() + i, words.begin() + i + replaced);
    words.insert(words.begin() + i, inserted.begin(), inserted.end());
    if (words.size() > MAX_TOTAL_WORDS) argument_overflow();
    // An empty file simply disappears; the search goes on at the same place.
  }

  std::vector<std::string> result;
  result.reserve(words.size());
  for (auto& w : words) result.push_back(std::move(w.text));
  return result;
}

namespace {

// Options and file arguments, the first word being the invocation name.  A
// link of thousands of files has as many words: they are looked at where
// they lie, and only the file names are copied, once, into their records.
void parse_words(const std::vector<std::string_view>& args) {
  LinkSettings& s = model_state.settings;
  InputFile** tail = &model_state.files;
  while (*tail) tail = &(*tail)->next;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      file_argument(arg, tail);
      continue;
    }
    char option = arg.size() > 1 ? arg[1] : '\0';
    std::string rest = arg.size() > 2 ? std::string(arg.substr(2)) : std::string();
    // The attached text, or else the whole next argument.
    auto value = [&]() -> std::string {
      if (!rest.empty()) return rest;
      if (i + 1 < args.size()) return std::string(args[++i]);
      link_error("option '-%c' needs a value", option);
      link_exit(1);
    };
    switch (option) {
      case 'b': define_base(value().c_str(), false); break;
      case 'd': sym_add_global_def(value().c_str()); break;
      case 'D': s.diag_level++; break;
      case 'e':
        if (rest != "lim" && rest.compare(0, 4, "lim:") != 0) print_usage();
        break;
      case 'f': set_output_format(value()); break;
      case 'F':
        s.fill_value = parse_fill(value());
        s.fill_all = true;
        break;
      case 'g': s.debug_level = rest.empty() ? 1 : parse_debug_level(rest); break;
      case 'l': {
        std::string lib = "lib" + rest + ".a";
        if (lib.size() > LK_LIBNAME_MAX) {
          link_error("library name '%s' longer than %zu characters", lib.c_str(), LK_LIBNAME_MAX);
          link_exit(1);
        }
        file_argument(lib, tail);
        break;
      }
      case 'L': s.library_dir = value(); break;
      case 'm': break;
      case 'o':
        s.base_name = output_base(value());
        s.base_named = true;
        break;
      case 'O': s.compress = true; break;
      case 'R': s.no_startup = true; break;
      case 'u': s.startup_name = value(); break;
      case '-': long_option(std::string(arg)); break;
      default: print_usage();
    }
  }
}

}  // namespace

void parse_options(std::vector<std::string> args) {
  parse_words(std::vector<std::string_view>(args.begin(), args.end()));
}

void gather_options(int argc, char** argv) {
  // Most links take no words from the environment and name no option file:
  // the command line's words are then parsed where they lie, without a
  // string made of each and moved through the steps.
  const bool plain = !std::getenv("ZRV430_LINKER_OPTS") &&
                     std::none_of(argv + std::min(argc, 1), argv + std::max(argc, 0),
                                  [](const char* a) { return a && a[0] == '@'; });
  if (plain && argc > 0 && std::all_of(argv, argv + argc, [](const char* a) { return a != nullptr; })) {
    if (const char* lib = std::getenv("ZRV_LIB")) model_state.settings.library_dir = lib;
    parse_words(std::vector<std::string_view>(argv, argv + argc));
    return;
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  if (args.empty()) args.push_back("norvel");
  // Moved through the steps: a link of thousands of files has as many words.
  args = add_env_options(std::move(args));
  args = expand_option_files(std::move(args));
  parse_options(std::move(args));
}

std::string normalise_library_dir(const std::string& dir) {
  if (dir.empty()) return dir;
  std::string result = dir;
  std::replace(result.begin(), result.end(), '\\', '/');
  if (result.back() != '/') result += '/';
  return result;
}

void add_startup_files() {
  LinkSettings& s = model_state.settings;
  if (s.no_startup) return;
  InputFile* startup = new_record<InputFile>();
  startup->name = find_startup_file(s.startup_name);
  startup->next = model_state.files;
  model_state.files = startup;
  add_input_file("libc430.a");
}

std::string find_startup_file(const std::string& name) {
  const std::string& dir = model_state.settings.library_dir;
  std::string path = !dir.empty() && !is_absolute_path(name) ? dir + name : name;
  if (!file_readable(path)) {
    set_message_file(nullptr);
    link_error("cannot open library file '%s'", path.c_str());
    link_exit(1);
  }
  return path;
}

void check_name_limits() {
  const LinkSettings& s = model_state.settings;
  if (s.base_name.size() > LK_PATH_MAX) {
    link_error("output name longer than %zu characters", LK_PATH_MAX);
    link_exit(1);
  }
  // "out/" or ".o" would give outputs named ".hex" and ".mp", hidden and
  // easily taken for something else.
  size_t start = 0;
  for (size_t i = 0; i < s.base_name.size(); ++i)
    if (is_separator(s.base_name[i])) start = i + 1;
  if (s.base_named && start == s.base_name.size()) {
    link_error("output name '%s' has no file name", s.base_name.c_str());
    link_exit(1);
  }
  if (s.library_dir.size() > LK_PATH_MAX) {
    link_error("library directory longer than %zu characters", LK_PATH_MAX);
    link_exit(1);
  }
}
