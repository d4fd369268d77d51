// The Code Compressor as the link driver and the writers see it.
#pragma once

#include <cstdint>

struct CompressorRegions;
struct TargetMap;

// Thrown when the compressor gives up; the driver counts one error and
// prints "Code Compressor optimizer not run.\n".
struct CompressorAbort {};

void compressor_reset();
CompressorRegions* compressor_regions();
TargetMap* run_compressor(CompressorRegions* regions, const char* base_name, uint32_t* saved);
uint32_t compressor_text_size(const CompressorRegions* regions);  // old text size
void move_text_symbols(CompressorRegions* regions);
void write_compressed_text(CompressorRegions* regions);

uint32_t created_procs_address();
uint32_t map_text_address(uint32_t address);
