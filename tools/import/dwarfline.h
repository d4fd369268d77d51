// Source lines of an ELF object (.debug_line) as norvel debug records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "elfread.h"

struct LineRecords {
  // ELF section index -> the "d" record lines of its segment, in order.
  std::map<uint32_t, std::vector<std::string>> by_section;
  std::vector<std::string> warnings;
};

// Reads every line table of the object's .debug_line (DWARF 2 to 5, with its
// relocations) and turns the rows that fall into the sections marked in
// `text` (indexed by section) into file, function and line records, the
// functions being the object's STT_FUNC symbols.  Damaged or unsupported
// line information is dropped with a warning; it never stops the import.
LineRecords dwarf_line_records(const ElfObject& obj, const std::vector<bool>& text);
