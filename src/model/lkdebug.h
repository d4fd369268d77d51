// The debug records of the link model: the tree pass 1 hangs on each area
// segment from the "d" records (see output/debug.h for the grammar and the
// writer), and the per-source lists the writer builds from them.  The COFF
// writer reads the same records; keeping them here lets both writers include
// the records without including each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/lkmodel.h"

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
