// The size and stack report: where the flash and the RAM went and how deep
// the stack can grow, as plain text or as a self-contained HTML page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compress/stackdepth.h"

struct ReportRegion {
  std::string name;
  uint32_t start = 0, end = 0;  // inclusive
  uint32_t used = 0;
  bool empty = false;  // nothing is known of it (no RAM area, no RAM end)
};

// A function or object: from its symbol (or its segment's start) to the next
// symbol or segment of the same area.
struct ReportItem {
  std::string name;
  std::string module;
  std::string area;
  uint32_t address = 0;
  uint32_t size = 0;
  bool ram = false;
};

struct ReportModule {
  std::string name;
  uint32_t flash = 0, ram = 0;
};

struct ReportVector {
  unsigned slot = 0;
  uint32_t address = 0;
  bool set = false;
  uint32_t handler = 0;
  std::string name;
};

struct ReportProc {
  uint32_t address = 0, size = 0, uses = 0;
  int32_t saved = 0;
  std::vector<std::string> from;  // the functions its occurrences came from
};

struct ReportData {
  std::string title;
  std::vector<ReportRegion> regions;  // FLASH, RAM, VECTORS
  std::vector<ReportItem> items;      // by address
  std::vector<ReportModule> modules;  // largest flash first
  std::vector<ReportVector> vectors;  // every slot of the table, the reset vector last
  bool compressed = false;
  uint32_t text_before = 0, text_after = 0;
  std::vector<ReportProc> procs;
  StackResult stack;
  bool ram_end_known = false;
  uint32_t ram_end = 0;     // first address past RAM, where the stack starts
  uint32_t bss_end = 0;     // end of the last RAM area
  int64_t ram_left = 0;     // ram_end - bss_end - worst-case stack
};

// Gathers the report from the finished link.  ram_end < 0: not given, taken
// from __stack_top when that is defined.
ReportData report_collect(const std::string& title, int64_t ram_end);
std::string report_text(const ReportData& r);
std::string report_html(const ReportData& r);

// Writes each file, HTML when its name ends in ".html" or ".htm", text
// otherwise.  A file that cannot be written is a counted error; a stack
// that may overrun the variables is a warning.
void report_write(const std::vector<std::string>& files, const std::string& base_name, int64_t ram_end);
