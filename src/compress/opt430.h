// Code rewriting and branch fix-up: created procedures, the calls that
// replace occurrences, the shortened text and the translation of old text
// offsets to new ones.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct CodeRegion;
struct RepeatBlock;
struct TargetMap;

// One kept occurrence of a used repeat.
struct CallSite {
  uint32_t position = 0;     // offset of the occurrence in the old text
  uint32_t length = 0;       // bytes
  uint32_t proc_offset = 0;  // of its created procedure in the procedures region
};
struct CallSiteBlock {
  std::vector<CallSite> sites;  // ascending by position
};

struct Opt430State {
  FILE* log = nullptr;         // the ".mini" occurrence log, when open
  int failed_lookups = 0;      // lookups that found no target (listings were wanted)
};
extern Opt430State opt430_state;

void opt430_reset();
// The start of a run: no failed lookups yet.
void opt430_start_run();
// The ".mini" occurrence log, when listings are wanted: created by the run's
// driver and handed over; closed by opt430_close_log() on every way out.
void opt430_open_log(FILE* log);
void opt430_close_log();

CodeRegion* build_miniprocs(CodeRegion* text, RepeatBlock* repeats);
CallSiteBlock* list_call_sites(RepeatBlock* repeats);
CodeRegion* rewrite_text(CodeRegion* text, CodeRegion* miniprocs, CallSiteBlock* sites, TargetMap* map);
CodeRegion* place_calls(CodeRegion* text, CodeRegion* miniprocs, CallSiteBlock* sites, TargetMap* map);
// The new offset of every byte of the old text (text->newoff) and of every
// branch target; answers the size of the shortened main code.
uint32_t compute_new_offsets(CodeRegion* text, const CallSiteBlock* sites, TargetMap* map);

// The new offset of an old branch target.  A miss prints "Internal Error - no
// target at %#x.\n"; without listings it aborts the run, with listings it is
// counted (the run then aborts once the listings are complete) and answers 0.
uint32_t lookup_new_offset(uint32_t old_offset, TargetMap* map);
// Quiet form: tells a target found at new offset 0 from no target at all.
bool target_map_find(const TargetMap* map, uint32_t old_offset, uint32_t* new_offset);

// The new address of an old text address, for the given run.
// main_size is the size of the shortened main code (where the procedures begin).
uint32_t map_text_address_in(const CodeRegion* text, const CodeRegion* compressed,
                             uint32_t main_size, const TargetMap* map, uint32_t address);
