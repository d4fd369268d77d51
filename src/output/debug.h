// Debug records ("d" lines) collected in pass 1 and the .dbg writer.
//
// The compiler hands source-level debug information through the object files
// as "d" records.  Pass 1 hangs them, as a small tree, on the area segment
// that was current when they were read:
//
//   AreaSegment -> DebugFile -> DebugFunction -> DebugLine / locals / structs
//                            -> file-level DebugSymbol (statics, globals)
//                            -> file-level DebugStruct -> DebugField
//
// At the end of a link the writer moves every address to its final place,
// merges the records of one source file per area into a DebugSource, and
// writes the text file <base>.dbg; with COFF output the same walk feeds the
// COFF symbol and line tables (output/coff.h).  The records themselves are
// part of the link model (model/lkdebug.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "model/lkdebug.h"

struct DebugState {
  // Reader state: kept for the whole of pass 1, not reset between modules.
  DebugFile* current_file = nullptr;
  DebugFunction* current_function = nullptr;
  DebugStruct* current_struct = nullptr;
  // The last file record appended and its segment: a segment keeps only
  // the head of its list (there is one per area record of the link).
  AreaSegment* files_segment = nullptr;
  DebugFile* files_last = nullptr;
  // Writer state.
  DebugSource* sources = nullptr;
  DebugSource* sources_last = nullptr;
  const DebugSource* writing = nullptr;  // the source being written
  std::string last_dir;
  bool written = false;  // the fixing step changes records in place: once only
  // Storage of every record; deques keep element addresses stable.
  std::deque<DebugFile> file_store;
  std::deque<DebugFunction> function_store;
  std::deque<DebugLine> line_store;
  std::deque<DebugSymbol> symbol_store;
  std::deque<DebugStruct> struct_store;
  std::deque<DebugField> field_store;
  std::deque<DebugSource> source_store;
};
extern DebugState debug_state;

void debug_reset();
// Pass 1, after the record letter "d" has been consumed.
void read_debug_record();
// Reads characters from the scanner into buffer: blanks first skipped when
// asked, then characters until the end of the line or, when asked, until a
// white-space character (consumed, not stored).  At most max characters are
// kept; further ones are read and dropped.
void read_debug_word(bool skip_blanks, std::string& buffer, bool stop_at_white,
                     size_t max = DEBUG_WORD_MAX);
// Writes the debug file to a file the caller created and will close.  Runs
// once a link (it fixes the records' addresses in place).
void write_debug_to(FILE* out);
// Creates base_name + ".dbg" through base/outfile, writes it and closes it.
void write_debug_file(const char* base_name);
