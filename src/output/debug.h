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
// COFF symbol and line tables (output/coff.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct Area;
struct AreaSegment;

// Type texts keep at most this many characters; longer ones are cut.
constexpr size_t DEBUG_TYPE_MAX = 131;
// A single word of a debug record (a name) keeps at most this many
// characters; the rest of an absurdly long word is read and dropped.
constexpr size_t DEBUG_WORD_MAX = 1024;

// Line values with a meaning of their own.
constexpr int32_t DEBUG_LINE_BLOCK_START = -1;  // outermost block of the function
constexpr int32_t DEBUG_LINE_BLOCK_END = -2;    // end of a block
constexpr int32_t DEBUG_LINE_FUNC_END = 0;      // end of the function

struct DebugLine {
  DebugLine* next = nullptr;
  int32_t line = 0;
  uint32_t address = 0;
};

// kind: 'l' local, 'r' register, 's' static, 'e' global.
struct DebugSymbol {
  DebugSymbol* next = nullptr;
  char kind = 0;
  std::string name;
  uint32_t value = 0;
  std::string type;
  AreaSegment* segment = nullptr;  // file-level symbols: segment current when read
};

struct DebugField {
  DebugField* next = nullptr;
  std::string text;  // "offset name type"
};

struct DebugStruct {
  DebugStruct* next = nullptr;
  bool is_struct = true;  // false: union
  std::string text;       // "size tag"
  std::string tag;        // the last blank-separated word of text
  int32_t coff_index = -1;
  DebugField* fields = nullptr;
  DebugField* fields_last = nullptr;
};

struct DebugFunction {
  DebugFunction* next = nullptr;
  std::string name;
  char kind = 0;
  uint32_t address = 0;  // offset in the segment, absolute after fixing
  std::string type;
  std::string stack;
  bool has_stack = false;
  DebugLine* dbline_head = nullptr;
  DebugLine* dbline_last = nullptr;
  DebugSymbol* locals = nullptr;
  DebugSymbol* locals_last = nullptr;
  DebugStruct* structs = nullptr;
  DebugStruct* structs_last = nullptr;
  // Where the func record was read, for messages about it at write time.
  std::string origin_file;
  int origin_line = 0;
};

struct DebugFile {
  DebugFile* next = nullptr;  // next file record of the same segment
  std::string name;           // "/" turned into "\"
  DebugFunction* functions = nullptr;
  DebugFunction* functions_last = nullptr;
  DebugSymbol* symbols = nullptr;
  DebugSymbol* symbols_last = nullptr;
  DebugStruct* structs = nullptr;
  DebugStruct* structs_last = nullptr;
};

// One per source file name (letter case ignored) and area, built by the writer.
struct DebugSource {
  DebugSource* next = nullptr;
  DebugFile* file = nullptr;
  Area* area = nullptr;
};

struct DebugState {
  // Reader state: kept for the whole of pass 1, not reset between modules.
  DebugFile* current_file = nullptr;
  DebugFunction* current_function = nullptr;
  DebugStruct* current_struct = nullptr;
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
void write_debug_file(const char* base_name);
