// Fuzz target "archive": a fuzzed library archive that a fixed main object
// and the startup object draw their library functions from, linked with the
// Code Compressor, debug information and both HEX and COFF output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixed_objects.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup("archive");
  fuzz_fixture("crt430.o", FIXED_CRT430);
  fuzz_fixture("main.o", FIXED_MAIN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_write("libfuzz.a", input);
  fuzz_link({"-R", "crt430.o", "main.o", "-lfuzz", "-o", "out", "-fihx_coff", "-g", "-O"});
  return 0;
}
