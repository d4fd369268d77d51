// The link driver.
//
// The run is one straight sequence: gather the settings, let the library pass
// pick the archive modules, open the outputs, read every file twice with the
// layout between the passes, optionally compress the code, check that it fits
// the device and write the outputs.  Every unit does its own work; this file
// only decides the order and the few summary lines.
//
// Settings come from three places, in this order, so that the last occurrence
// of an option wins: the environment variable ZRV430_LINKER_OPTS, the command
// line, and option files ("@file", or "@-file" to delete the file when the run
// ends).  An option file is replaced by its words in place, and the search
// starts again, so option files may name further option files.  Each inserted
// word remembers which file it came from; a file that would be expanded
// inside its own expansion stops the run instead of growing the list forever.
#include "link/lkexpr.h"
#include "driver/lkmain.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "compress/optimize.h"
#include "driver/lkroute.h"
#include "base/lkdiag.h"
#include "input/lklex.h"
#include "input/lklib.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lksym.h"
#include "output/coff.h"
#include "output/debug.h"
#include "output/lkhex.h"
#include "output/lkmap.h"

namespace {

// All option files together may not grow the argument list beyond this; it
// bounds the work of files that name each other many times over.
constexpr size_t MAX_TOTAL_WORDS = 65536;
// Every library archive stays open for the whole run.
constexpr rlim_t MIN_OPEN_FILES = 128;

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

// The white space that separates words.  A word also ends at any of these,
// so that option files with CR LF line ends give clean words.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void argument_overflow() {
  std::fputs("argument table overflow\n", stderr);
  link_exit(1);
}

void raise_open_file_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= MIN_OPEN_FILES) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? MIN_OPEN_FILES : std::min(MIN_OPEN_FILES, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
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
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The identity of an option file for the self-inclusion check.
std::string file_identity(const std::string& name) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(name, ec);
  return ec ? name : p.string();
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

void file_argument(const std::string& name) {
  LinkSettings& s = model_state.settings;
  add_input_file(name);
  if (s.base_name.empty()) s.base_name = name.substr(0, name.find('.'));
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
  else {
    link_error("unknown output format: %s", value.c_str());
    print_usage();
  }
}

void check_name_limits() {
  const LinkSettings& s = model_state.settings;
  if (s.base_name.size() > LK_PATH_MAX) {
    link_error("output name longer than %zu characters", LK_PATH_MAX);
    link_exit(1);
  }
  if (s.library_dir.size() > LK_PATH_MAX) {
    link_error("library directory longer than %zu characters", LK_PATH_MAX);
    link_exit(1);
  }
}

// The files are created here, before any reading, so that a name that cannot
// be created stops the run at once; each writer owns its file from then on.
void open_outputs() {
  LinkSettings& s = model_state.settings;
  if (s.output_format & FMT_HEX) hex_set_output(open_with_ext(s.base_name, "hex", "w"));
  if (s.output_format & FMT_COFF)
    coff_set_output(open_with_ext(s.base_name, "cof", "wb"), s.base_name + ".cof");
  if (s.output_format & FMT_S19) {
    hex_close_output();  // -fmots19 after -fintelhex is impossible, but be sure
    hex_set_output(open_with_ext(s.base_name, "s19", "w"));
  }
}

void close_outputs() {
  hex_close_output();
  coff_close_output();
}

void run_pass(int pass) {
  reader_restart(pass);
  while (read_line()) {
    lex_set_text(reader_state.line.c_str());
    dispatch_record(pass);
  }
}

// The image holds the whole flash range, rounded up to full 64 KiB pages,
// and a little room beyond it.
uint32_t default_image_size(uint32_t flash_end) {
  uint64_t size = ((static_cast<uint64_t>(flash_end) + 0xffff) & ~uint64_t{0xffff}) + 100;
  if (size > std::numeric_limits<uint32_t>::max()) {
    link_error("flash end %#x leaves no room for the image", flash_end);
    link_exit(1);
  }
  return static_cast<uint32_t>(size);
}

void run_code_compressor() {
  LinkSettings& s = model_state.settings;
  CompressorRegions* regions = compressor_regions();
  if (!regions) return;  // the text or function-literal bounds are not defined
  // The recovery point: a run the compressor abandons costs one error and
  // leaves the image as pass 2 wrote it.
  try {
    uint32_t old_size = compressor_text_size(regions);  // measured before the run
    uint32_t saved = 0;
    TargetMap* result = run_compressor(regions, s.base_name.c_str(), &saved);
    if (saved > 0) {
      uint32_t percent =
          old_size ? static_cast<uint32_t>(uint64_t{saved} * 100 / old_size) : 0;
      std::fprintf(stderr, "%u %s before Code Compression, %u after. %u%% reduction.\n", old_size,
                   "bytes", old_size - saved, percent);
      s.compressed = true;
    }
    if (!result) s.compress = false;
    if (s.compressed) {
      move_text_symbols(regions);
      write_compressed_text(regions);
    }
  } catch (const CompressorAbort&) {
    diag_state.error_count++;
    std::fputs("Code Compressor optimizer not run.\n", stderr);
  }
}

void check_device_size() {
  uint32_t text_end = 0xffff;
  sym_find_value("__text_end", &text_end);
  uint32_t start = area_state.flash_start, end = area_state.flash_end;
  if (text_end > end) {
    link_error("Not enough space in %s. Total of %u bytes needed.", "FLASH", text_end);
    link_exit(1);
  }
  // A range of one address is full as soon as anything is linked; text that
  // ends below the range uses none of it.
  uint32_t percent;
  if (end == start)
    percent = 100;
  else if (text_end <= start)
    percent = 0;
  else
    percent = static_cast<uint32_t>(uint64_t{text_end - start} * 100 / (end - start));
  std::fprintf(stderr, "Device %u%% full.\n", percent);
}

}  // namespace

void link_reset_all() {
  close_outputs();
  model_reset();
  diag_reset();
  lex_reset();
  sym_reset();
  expr_reset();
  reader_reset();
  area_reset();
  rloc_reset();
  lib_reset();
  debug_reset();
  coff_reset();
  hex_reset();
  compressor_reset();
}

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

std::vector<std::string> add_env_options(const std::vector<std::string>& args) {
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
  if (!args.empty()) result.push_back(args[0]);
  result.insert(result.end(), words.begin(), words.end());
  if (args.size() > 1) result.insert(result.end(), args.begin() + 1, args.end());
  return result;
}

std::vector<std::string> expand_option_files(const std::vector<std::string>& args) {
  struct Word {
    std::string text;
    int origin;  // index into `files`, -1 for the command line and environment
  };
  struct OptionFile {
    std::string identity;
    int parent;
  };
  std::vector<Word> words;
  std::vector<OptionFile> files;
  for (const auto& a : args) words.push_back({a, -1});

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
    std::error_code ec;
    if (!f || std::filesystem::is_directory(name, ec)) {
      if (f) std::fclose(f);
      std::fprintf(stderr, "can't open file %s\n", name.c_str());
      link_exit(1);
    }
    // "@-" asks for the file to go at the end of the run whatever happens,
    // also when its own words overflow the table; an overflow closes it too.
    if (delete_after) diag_delete_at_exit(name);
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

void parse_options(const std::vector<std::string>& args) {
  LinkSettings& s = model_state.settings;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      file_argument(arg);
      continue;
    }
    char option = arg.size() > 1 ? arg[1] : '\0';
    std::string rest = arg.size() > 2 ? arg.substr(2) : std::string();
    // The attached text, or else the whole next argument.
    auto value = [&]() -> std::string {
      if (!rest.empty()) return rest;
      if (i + 1 < args.size()) return args[++i];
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
        file_argument(lib);
        break;
      }
      case 'L': s.library_dir = value(); break;
      case 'm': break;
      case 'o': s.base_name = output_base(value()); break;
      case 'O': s.compress = true; break;
      case 'R': s.no_startup = true; break;
      case 'u': s.startup_name = value(); break;
      default: print_usage();
    }
  }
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

int lkmain_run(int argc, char** argv) {
  link_reset_all();
  if (argc > 0 && argv[0]) diag_state.invocation = argv[0];
  raise_open_file_limit();
  LinkSettings& s = model_state.settings;

  // Settings: environment, command line and option files, then the options.
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  if (args.empty()) args.push_back("norvel");
  args = add_env_options(args);
  args = expand_option_files(args);
  parse_options(args);
  check_name_limits();
  s.library_dir = normalise_library_dir(s.library_dir);
  add_startup_files();

  // Pick the library modules the link needs; archives leave the list.
  if (model_state.files) lib_pass(&model_state.files);

  open_outputs();

  // Pass 1: headers, areas, segments, symbols and base directives.
  run_pass(1);

  // Between the passes: definitions, layout, the image, undefined symbols.
  sym_apply_globals();
  apply_base_definitions();
  allocate_areas();
  if (area_state.image_size == 0) area_state.image_size = default_image_size(area_state.flash_end);
  create_memory_map(s.fill_value, area_state.image_size);
  sym_report_undefined(stderr);

  // Pass 2: relocate the text records into the image.
  run_pass(2);
  relocate_record('E');

  // The layout before compression, for comparison.
  if (s.diag_level > 0 && s.compress) map_write("mp2");

  if (s.compress && diag_state.error_count == 0) run_code_compressor();

  if (diag_state.error_count == 0) check_device_size();

  if (diag_state.error_count > 0) {
    close_outputs();
    return 1;
  }

  // Outputs: map, COFF tables, debug file, COFF file, Intel HEX.
  map_write("mp");
  if (s.output_format & FMT_COFF) coff_prepare();
  if (s.debug_level != 0) write_debug_file(s.base_name.c_str());
  if (s.output_format & FMT_COFF) coff_write();
  if (s.output_format & FMT_HEX) write_intel_hex();

  close_outputs();
  return diag_state.error_count > 0 ? 1 : 0;
}
