// Intel HEX (from the image, at the end) and S1 records (during pass 2).
#pragma once

#include <cstdint>

void write_intel_hex();
void write_hex_run(uint32_t address, const uint8_t* bytes, uint32_t length);
void write_s1_record();
