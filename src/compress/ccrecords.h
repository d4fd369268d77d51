// The records the stages of the Code Compressor hand each other: the regions
// of a run, the branch-target map, the repeats found, and the abort that
// ends a run.  They sit below every stage, so that the decoder, the rewriting
// (opt430), the strong mode (optmax) and the run's driver (optimize) include
// them without including each other.
#pragma once

#include <cstdint>
#include <vector>

struct CodeRegion;

// Thrown when the compressor gives up; the driver counts one error and
// prints "Code Compressor optimizer not run.\n".  Whatever stage throws, the
// image, the vectors, the function literals and the symbols are as they were
// before the run.
struct CompressorAbort {};

// The regions of one run, all views into the image (memory map 0).
struct CompressorRegions {
  CodeRegion* vectors = nullptr;     // 32 bytes at 0xFFE0
  CodeRegion* func_lit = nullptr;    // __func_lit_start .. __func_lit_end, one address per word
  CodeRegion* text = nullptr;        // __text_start .. __text_end
  CodeRegion* compressed = nullptr;  // the new text, set when the run succeeds
  uint32_t procs_address = 0;        // where the created procedures begin
};

// Old and new offset (from the text's start) of every branch target, in
// ascending order of old offset.
struct TargetPair {
  uint32_t old_off = 0;
  uint32_t new_off = 0;
};
// A map made by build_target_map also has one bit per byte of the old text
// (set: a pair starts there) and the number of pairs before each 64-byte
// word, so that a lookup is a bit test and a count instead of a binary
// search; a rewriting looks up every jump, call and branch.  Without the
// bits (a map put together by hand) a lookup searches the pairs.
struct TargetMap {
  std::vector<TargetPair> pairs;
  std::vector<uint64_t> bits;
  std::vector<uint32_t> before;
};

// One candidate sequence and the occurrences kept for it.
struct Repeat {
  uint32_t first = 0;                // smallest kept occurrence (positions[0])
  uint32_t length = 0;               // bytes
  int32_t count = 0;                 // occurrences still kept
  std::vector<uint32_t> positions;   // count offsets, the smallest first
  uint32_t benefit = 0;              // count x length as found, the ranking key
  uint32_t proc_offset = 0;          // of its created procedure, set by the rewriting
};
struct RepeatBlock {
  std::vector<Repeat> records;       // nrepeats = records.size()
};

constexpr uint32_t CALL_SIZE = 4;        // what replaces an occurrence
constexpr uint32_t MIN_REPEAT = 6;       // a repeat must be longer than this
constexpr uint32_t MAX_REPEAT = 256;     // ... and shorter than this
constexpr unsigned MAX_HIDDEN_TARGETS = 10;
