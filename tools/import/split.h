// One archive module per section, so that the linker's library pass drops
// the sections nothing reachable references.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "import.h"

struct SplitModules {
  // The sections that are always linked: the interrupt vectors, the sections
  // that define a kept symbol, and the module's absolute definitions.  Empty
  // (no segments, no symbols) when there are none.
  ObjModule root;
  // Every other section (a .data section with its RAM home, a function-literal
  // table with the literals of the whole object), in section order.
  std::vector<ObjModule> sections;
};

// Splits an imported module.  `keep` names the symbols whose sections are
// roots.  Segment-relative references across the new modules go through a
// global symbol "__<module>$<n>" that marks the start of segment n of the
// original module.
SplitModules import_split_sections(const ObjModule& mod, const std::set<std::string>& keep);

// True when a module has neither segments nor symbols.
bool import_module_empty(const ObjModule& mod);
