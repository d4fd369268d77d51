// STUB
#include "output/lkhex.h"
void write_intel_hex() {}
void write_hex_run(uint32_t, const uint8_t*, uint32_t) {}
void write_s1_record() {}
