// Option parsing: settings from the environment, option files and the
// command line into model_state.settings, and the files into
// model_state.files.
#pragma once

#include <string>
#include <vector>

#include "model/lkmodel.h"

[[noreturn]] void print_usage();

// The steps of gathering the settings, exposed for tests.  Each works on the
// whole argument list, whose first word is the invocation name.
//
// Appends the words of `text` to `table`; more than MAX_WORDS words in one
// table end the program with "argument table overflow".
void split_words(const std::string& text, std::vector<std::string>& table);
// ZRV_LIB and ZRV430_LINKER_OPTS; the environment's words go before the
// command line's.
std::vector<std::string> add_env_options(std::vector<std::string> args);
// Replaces every "@file" / "@-file" argument by the file's words, repeatedly.
std::vector<std::string> expand_option_files(std::vector<std::string> args);
// Options and file arguments into model_state.settings and model_state.files.
void parse_options(std::vector<std::string> args);
// All of it for the program's arguments (argv[0] the invocation name): the
// environment, option files and the options, in that order.
void gather_options(int argc, char** argv);
// The library directory with "\" turned into "/" and one trailing "/".
std::string normalise_library_dir(const std::string& dir);
// The startup file's path; ends the program when it cannot be read.
std::string find_startup_file(const std::string& name);
// Unless -R: the startup file at the front of the list, "libc430.a" at its end.
void add_startup_files();
// Refuses an output name or library directory longer than LK_PATH_MAX.
void check_name_limits();
