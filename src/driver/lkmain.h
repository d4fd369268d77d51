// The link driver: settings, the list of files to link and the link sequence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum : unsigned { FMT_S19 = 1, FMT_HEX = 2, FMT_COFF = 4 };

// Words per option file and per environment value.
constexpr size_t MAX_WORDS = 512;
// Longest base name and library directory; longer ones are refused.
constexpr size_t LK_PATH_MAX = 4096;
// Longest library file name that -l may form.
constexpr size_t LK_LIBNAME_MAX = 255;

struct InputFile {
  InputFile* next = nullptr;
  std::string name;
  bool is_extract = false;  // the file of extracted library modules, "<library>"
};

struct LinkSettings {
  unsigned output_format = FMT_HEX;
  uint32_t fill_value = 0xff;
  bool fill_all = false;
  int debug_level = 0;
  int diag_level = 0;
  bool compress = false;
  bool no_startup = false;
  std::string startup_name = "crt430.o";
  std::string library_dir;
  std::string base_name;
  bool compressed = false;
};

struct MainState {
  LinkSettings settings;
  InputFile* files = nullptr;   // link order
  int pass = 0;                 // 1 or 2 while the reader runs
  // Opened by the driver.  coff_write() writes and closes coff_out and sets
  // it to nullptr; the driver closes whatever is still open at the end.
  FILE* record_out = nullptr;   // .hex or .s19
  FILE* coff_out = nullptr;     // .cof
  std::string coff_name;        // "<base>.cof"
};
extern MainState main_state;

// Resets every unit's run state; the entry point and tests start here.
void link_reset_all();

// The whole run on an argument vector (argv[0] is the invocation name).
// Returns the exit status; fatal exits arrive as LinkExit.
int lkmain_run(int argc, char** argv);

[[noreturn]] void print_usage();

// The steps of gathering the settings, exposed for tests.  Each works on the
// whole argument list, whose first word is the invocation name.
//
// Appends the words of `text` to `table`; more than MAX_WORDS words in one
// table end the program with "argument table overflow".
void split_words(const std::string& text, std::vector<std::string>& table);
// ZRV_LIB and ZRV430_LINKER_OPTS; the environment's words go before the
// command line's.
std::vector<std::string> add_env_options(const std::vector<std::string>& args);
// Replaces every "@file" / "@-file" argument by the file's words, repeatedly.
std::vector<std::string> expand_option_files(const std::vector<std::string>& args);
// Options and file arguments into main_state.settings and main_state.files.
void parse_options(const std::vector<std::string>& args);
// The library directory with "\" turned into "/" and one trailing "/".
std::string normalise_library_dir(const std::string& dir);
// The startup file's path; ends the program when it cannot be read.
std::string find_startup_file(const std::string& name);
// Unless -R: the startup file at the front of the list, "libc430.a" at its end.
void add_startup_files();
// Appends a file to the end of the link list.
InputFile* add_input_file(const std::string& name);
