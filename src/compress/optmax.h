// The compressor's opt-in strong mode (--compress=max): tail merging,
// net-priced outlining of whole instructions, thunks, calls inside bodies,
// short jump entries and repeated rounds, on an instruction list of the text
// that the ordinary run has already decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CodeAddressPlan;
struct CodeRegion;
struct TargetMap;

// The strategies, each one bit; --compress=max takes them all.
enum : uint32_t {
  MAX_NET = 0x01,     // rank by real net saving, re-priced after each pick
  MAX_INSN = 0x02,    // cut each occurrence to its longest legal prefix
  MAX_TAIL = 0x04,    // merge identical tails that end in ret/reti/br/jmp
  MAX_THUNK = 0x08,   // a body that ends in call #f ends in br #f
  MAX_CALLS = 0x10,   // calls of proved callees inside bodies
  MAX_SHORT = 0x20,   // 2-byte jmp entries where in reach
  MAX_ROUNDS = 0x40,  // search again until a round saves nothing
  MAX_JUMPS = 0x80,   // bodies may hold jumps whose targets only they reach
  MAX_ALL = 0xFF,
};

// Parses --compress=max and --compress-strategies=LIST.  Answers false for
// any other word or a bad list; *mask gets the strategies (the list replaces
// what --compress=max selected).
bool optmax_parse_option(const std::string& arg, uint32_t* mask);

// What one run did, for the listings, the tests and the benchmark.
struct OptMaxStats {
  uint32_t tail_bytes = 0;     // saved by tail merging
  uint32_t outline_bytes = 0;  // saved by outlining (net of bodies)
  uint32_t tails_merged = 0;
  uint32_t procs = 0;
  uint32_t thunks = 0;
  uint32_t calls_in_bodies = 0;  // proved calls moved into bodies
  uint32_t jumps_in_bodies = 0;  // short jumps moved into bodies
  uint32_t short_entries = 0;
  uint32_t rounds = 0;
  uint32_t stack_growth = 0;  // bytes: the deepest nesting of created calls x 2
};

// Run state of the unit; only optmax writes it.
struct OptMaxState {
  bool active = false;  // the last run succeeded and its map is in use
  uint32_t text_start = 0;
  std::vector<uint32_t> new_of_old;  // old text offset (0..size) -> new offset
  uint32_t compressed_size = 0;
  OptMaxStats stats;
};
extern OptMaxState optmax_state;

void optmax_reset();

// The refusals of the mode: an undecodable word, a computed jump (other than
// one through a table whose base word is a function literal or a stored code
// address of `stored`), a read of PC as a value, a branch into an
// instruction or out of the text.  Prints a "!W" warning and answers false
// when the text is unfit.
bool optmax_text_fit(const CodeRegion* text, const CodeRegion* func_lit,
                     const CodeAddressPlan* stored);

// One run over a decoded text (disassemble_region done, targets marked).
// Answers the compressed text (main code then created procedures) and sets
// *main_size, or null when it saves nothing.  The target map's new offsets
// are filled.  Nothing but the unit's own state changes.
CodeRegion* optmax_run(CodeRegion* text, TargetMap* map, uint32_t strategies, uint32_t* main_size);

// The new address of an old text address after a successful run; the old end
// maps to the end of the main code, 0xFFFFFFFF to the end of the new text.
uint32_t optmax_map_address(uint32_t address);
