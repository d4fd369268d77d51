// Shared harness of the fuzz targets.
//
// Every target runs the linker's real entry, lkmain_run(), in-process on
// files that it writes into one private scratch directory (the process
// changes into it once).  What a run must never do, whatever the input:
//
//   - crash, trip a sanitizer, or let anything but LinkExit (the linker's
//     exit) or CompressorAbort (which the entry point also turns into an
//     exit) escape;
//   - end with a status other than 0 or 1;
//   - leave a temporary file behind, create a file that others may write
//     (the process runs under umask 0 so that a careless creation mode
//     shows), or create anything but plain files in the scratch directory;
//   - write an Intel HEX or S-record file that is not well formed, or a HEX
//     file whose bytes differ from the image the link built;
//   - behave differently when the same input is linked a second time (a unit
//     whose state survives link_reset_all() shows up here).
//
// A violation prints what happened and calls abort(), which libFuzzer
// reports as a crash and saves the input for.
//
// An internal consistency failure ("!X") is an exit with status 1 and
// allowed; the conditions seen are counted and listed when the process
// ends.  With NORVEL_FUZZ_STRICT=1 the first one is a finding, to look for
// inputs that reach a check the readers should have caught earlier.
//
// The linker's diagnostics are captured rather than printed: the C library's
// `stderr` and `stdout` are pointed at memory streams for the length of a
// run.  libFuzzer and the sanitizers write to the file descriptors directly,
// so their reports still reach the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct FuzzLink {
  int status = 0;
  std::string err;                           // the linker's standard error
  std::string out;                           // ... and standard output
  std::map<std::string, std::string> files;  // files the run left behind
};

// Creates the scratch directory, changes into it, and fixes the process
// environment (umask 0, TMPDIR inside the scratch directory, no ZRV_*
// variables, a fixed COFF time stamp).  Call once, from LLVMFuzzerInitialize
// or at the first input.
void fuzz_setup(const char* target);

// Writes a file of the scratch directory; the file survives fuzz_clean.
void fuzz_fixture(const std::string& name, std::string_view bytes);
// Writes a file that fuzz_clean removes again.
void fuzz_write(const std::string& name, std::string_view bytes);

// One link with these arguments (argv[0] is added), checked as described
// above, and, unless NORVEL_FUZZ_REPEAT=0, run a second time and compared.
// Files the run created are read into the result and removed.
FuzzLink fuzz_link(const std::vector<std::string>& args);

// Runs a piece of link code directly, with its diagnostics captured and
// dropped; the linker's exits (LinkExit, CompressorAbort) end it quietly,
// anything else that escapes is a finding.  Resets every unit afterwards.
void fuzz_call(const std::function<void()>& body);

// Removes everything but the fixtures.
void fuzz_clean();

[[noreturn]] void fuzz_fail(const std::string& what, const std::string& detail = "");

// Replaces the directory separators of a fuzzed text, so that no file name
// it forms can reach outside the scratch directory.
std::string fuzz_confine(std::string_view text);

// Lower-case hexadecimal of a byte string, for messages.
std::string fuzz_hex(std::string_view bytes);
