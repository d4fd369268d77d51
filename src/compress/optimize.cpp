#include "compress/optimize.h"

void compressor_reset() {}
CompressorRegions* compressor_regions() { return nullptr; }
TargetMap* run_compressor(CompressorRegions*, const char*, uint32_t* saved) {
  *saved = 0;
  return nullptr;
}
uint32_t compressor_text_size(const CompressorRegions*) { return 0; }
void move_text_symbols(CompressorRegions*) {}
void write_compressed_text(CompressorRegions*) {}
uint32_t created_procs_address() { return 0; }
uint32_t map_text_address(uint32_t address) { return address; }
