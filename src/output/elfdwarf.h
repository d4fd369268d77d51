// Source lines for the ELF output: the debug records of the link seen with
// their final addresses, and the DWARF sections built from them.
//
// The debug records ("d" lines, output/debug.h) hang on area segments with
// segment-relative addresses; the .dbg writer moves them to their final
// places in place, once.  The ELF writer needs the same final addresses but
// also the order the records had before a compression moved them (two rows
// that the compressor maps to one address: the later one describes the code
// that is left there), so it takes its own view of the records before the
// .dbg writer runs, computing every address the way that writer does:
// segment address plus offset, then map_text_address for the text area of a
// compressed program.
//
// From the view it builds one DWARF 4 compile unit per source file, each
// with its line table (.debug_line), its address ranges (.debug_ranges,
// .debug_aranges) and one subprogram per named function (.debug_info,
// .debug_abbrev).  Lines of another file inside a function (a header's inline
// function, imported as an anonymous "?" function of that file) go into the
// line table of the function they lie in, so that every address of the
// function has the file and line that clang gave it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of a line table: from `address` on, the code is that file's line.
struct ElfLineRow {
  uint32_t address = 0;  // final
  uint32_t order = 0;    // address before compression; ties at one final address go to the later
  uint32_t file = 0;     // index into ElfDebugView::files
  int32_t line = 0;
};

// One function record: a named function or an anonymous "?" piece.
struct ElfFunction {
  std::string name;  // "?" for a piece of lines without a function of its own
  uint32_t file = 0;
  uint32_t low = 0;   // final address of the first byte
  uint32_t high = 0;  // final address after the last byte (low when unknown)
  bool in_text = false;  // its area is "text"
  std::vector<ElfLineRow> rows;
};

struct ElfDebugView {
  std::vector<std::string> files;  // source names, "/" separated
  std::vector<ElfFunction> functions;
};

// The debug records of the link with final addresses.  Must run before the
// .dbg writer has fixed the records in place.
ElfDebugView elf_debug_view();

struct ElfDwarf {
  std::vector<uint8_t> line, info, abbrev, aranges, ranges;
};

// The DWARF sections for the view; all empty when it holds no function.
ElfDwarf elf_dwarf(const ElfDebugView& view);
