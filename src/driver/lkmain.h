// The link driver: settings, the list of files to link and the link sequence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum : unsigned { FMT_S19 = 1, FMT_HEX = 2, FMT_COFF = 4 };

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
