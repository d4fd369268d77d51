// Fuzz target "options": the words of the environment, the command line and
// an option file, including -b and -d expressions.
//
// Input layout (lines end with "\n"):
//   line 1       the value of ZRV430_LINKER_OPTS (unset when empty)
//   line 2       the value of ZRV_LIB (unset when empty)
//   next lines   one command-line word each, up to a line "%%"
//   the rest     the contents of the option file "opts"
// Directory separators are replaced throughout, so that every file the run
// reads, writes or deletes ("@-") lies in the scratch directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixed_objects.h"
#include "fuzz_support.h"

namespace {
const char* const FIXED_LIT =
    "XL\n"
    "H 1 areas 0 global symbols\n"
    "M lit\n"
    "A lit size 0 flags 0\n";
const char* const FIXED_MORE_OPTS = "-g -m\n\"-btext: 0x4400\"\nmain.o\n";

void set_env(const char* name, const std::string& value) {
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup("options");
  fuzz_fixture("crt430.o", FIXED_CRT430);
  fuzz_fixture("main.o", FIXED_MAIN);
  fuzz_fixture("libc430.a", FIXED_LIBC);
  fuzz_fixture("lit.o", FIXED_LIT);
  fuzz_fixture("more", FIXED_MORE_OPTS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = fuzz_confine(std::string_view(reinterpret_cast<const char*>(data), size));
  // The environment and the argument vector hold C strings.
  for (char& c : input)
    if (c == '\0') c = ' ';
  std::vector<std::string> lines;
  size_t at = 0;
  std::string opts;
  while (at < input.size()) {
    size_t nl = input.find('\n', at);
    std::string line = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? input.size() : nl + 1;
    if (lines.size() >= 2 && line == "%%") {
      opts = input.substr(at);
      break;
    }
    lines.push_back(line);
  }
  while (lines.size() < 2) lines.emplace_back();
  set_env("ZRV430_LINKER_OPTS", lines[0]);
  set_env("ZRV_LIB", lines[1]);
  std::vector<std::string> args(lines.begin() + 2, lines.end());
  fuzz_write("opts", opts);
  fuzz_link(args);
  unsetenv("ZRV430_LINKER_OPTS");
  unsetenv("ZRV_LIB");
  return 0;
}
