// The Code Compressor as the link driver and the writers see it, and the
// steps of its run (the driver of the compressor and the repeat search).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "compress/ccrecords.h"
#include "link/lkrloc.h"

struct CodeRegion;
struct Symbol;

// One occurrence a run replaced by a call, kept for the size report.
struct ReplacedOccurrence {
  uint32_t position = 0;     // offset in the old text
  uint32_t length = 0;       // bytes
  uint32_t proc_offset = 0;  // of its created procedure
};

// Run state that outlives the run: the writers ask for created-procedure and
// moved addresses until the end of the link.
struct CompressorState {
  CompressorRegions* regions = nullptr;  // of the last compressor_regions()
  TargetMap* map = nullptr;              // of the last successful run
  // Image words changed by the run (vectors, function literals), kept so that
  // an abort after they were rewritten can put them back.
  std::vector<uint8_t> saved_vectors;
  std::vector<uint8_t> saved_func_lit;
  std::vector<uint8_t> saved_text_data;  // the old text, once the new one is written
  std::vector<uint8_t> saved_text_used;
  std::vector<std::pair<Symbol*, uint32_t>> moved_symbols;  // symbol, its moved value before
  std::vector<std::pair<uint32_t, uint8_t>> saved_code_address_bytes;  // image address, old byte
  bool image_touched = false;
  std::vector<ReplacedOccurrence> replaced;  // of the last successful run
};
extern CompressorState compressor_state;

void compressor_reset();

// Offered to the link driver.
CompressorRegions* compressor_regions();
// fills: the code addresses pass 2 wrote (RelocState::code_fills); each one
// follows the code, or the run is refused.
TargetMap* run_compressor(CompressorRegions* regions, const char* base_name, uint32_t* saved,
                          const std::vector<CodeAddressFill>* fills = nullptr);
uint32_t compressor_text_size(const CompressorRegions* regions);  // old text size
void move_text_symbols(CompressorRegions* regions);
void write_compressed_text(CompressorRegions* regions);

// Offered to the writers (consulted only when the link's `compressed` is set).
uint32_t created_procs_address();
uint32_t map_text_address(uint32_t address);  // 0xFFFFFFFF: the end of the compressed text

// Steps of a run.
void mark_vector_targets(CodeRegion* vectors, CodeRegion* func_lit, CodeRegion* region);
void mark_code_blocks(CodeRegion* text);
TargetMap* build_target_map(CodeRegion* text);
void retarget_vectors(CodeRegion* vectors, CodeRegion* func_lit, CodeRegion* region, TargetMap* map);

// The repeat search.
RepeatBlock* find_repeats(CodeRegion* text);
int occurrence_ok(CodeRegion* text, uint32_t first, uint32_t last);
// The search's shortcut for plain straight-line occurrences: true only where
// occurrence_ok answers 1.  special_before comes from count_special_bytes.
std::vector<uint32_t> count_special_bytes(const CodeRegion* text);
bool plain_occurrence(const CodeRegion* text, const std::vector<uint32_t>& special_before, uint32_t first,
                      uint32_t last);

// The same facts as one bit per byte, which is what the search keeps: the
// counts above cost four bytes of fresh memory per byte of text, the bits
// one eighth of a byte, and a body of at most 255 bytes spans five words.
// special: see plain_occurrence.  refused: a byte no body may hold wherever
// it lies (pinned, unused, addressed by data, a return, branch, call or
// hazard at an instruction start), so that occurrence_ok answers 0 for
// every stretch that holds one.
struct ByteMarks {
  std::vector<uint64_t> special;
  std::vector<uint64_t> refused;
};
ByteMarks mark_special_bytes(const CodeRegion* text);
bool plain_occurrence(const CodeRegion* text, const ByteMarks& marks, uint32_t first, uint32_t last);
// True only where occurrence_ok answers 0.
bool refused_occurrence(const ByteMarks& marks, uint32_t first, uint32_t last);
// occurrence_ok's answer from the marks, for what the search asks: a
// stretch of an even start and length that starts at an instruction and
// ends where one ends (the byte after it, if any, is no instruction's
// inside).  -1 where the records are not as the decoder leaves them and
// only occurrence_ok can tell.  The search's test when no fault switch
// takes one of occurrence_ok's checks away.
int marked_occurrence_ok(const CodeRegion* text, const ByteMarks& marks, uint32_t first, uint32_t last);
