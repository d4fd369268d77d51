// Fuzz target "object": one fuzzed object file linked with a fixed startup
// object, three times: into Intel HEX and COFF with debug information and a
// map, into S-records with the Code Compressor and its listings, and into
// Intel HEX and ELF with the Code Compressor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixed_objects.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup("object");
  fuzz_fixture("crt430.o", FIXED_CRT430);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_write("fuzz.o", input);
  fuzz_link({"-R", "crt430.o", "fuzz.o", "-o", "out", "-fihx_coff", "-g", "-m"});
  fuzz_write("fuzz.o", input);
  fuzz_link({"-R", "crt430.o", "fuzz.o", "-o", "out", "-fmots19", "-g2", "-D", "-O", "-F0x3f"});
  fuzz_write("fuzz.o", input);
  fuzz_link({"-R", "crt430.o", "fuzz.o", "-o", "out", "-fihx_elf", "-O"});
  return 0;
}
