// Intel HEX (from the image, at the end) and S1 records (during pass 2).
#pragma once

#include <cstdint>
#include <cstdio>

// The record file (.hex or .s19) is this unit's: the driver creates it and
// hands it over, the writers write it, and hex_close_output() closes it
// (checked, see base/outfile.h) or hex_reset() drops it.
struct HexState {
  FILE* record_out = nullptr;
};
extern HexState hex_state;

void hex_reset();
void hex_set_output(FILE* out);
void hex_close_output();

void write_intel_hex();
void write_hex_run(uint32_t address, const uint8_t* bytes, uint32_t length);
void write_s1_record();
