// The COFF writer: one .text section with the linked bytes, an empty .bss,
// and with -g a symbol and line number table built from the debug records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct DebugStruct;
struct DebugSource;

// Fixed parts of the file.
constexpr uint32_t COFF_FILE_HEADER_SIZE = 20;
constexpr uint32_t COFF_OPT_HEADER_SIZE = 28;
constexpr uint32_t COFF_SECTION_HEADER_SIZE = 40;
constexpr uint32_t COFF_TEXT_OFFSET = 128;  // the .text bytes follow the headers
constexpr uint32_t COFF_LINE_ENTRY_SIZE = 6;
constexpr uint32_t COFF_SYMBOL_ENTRY_SIZE = 18;
constexpr uint16_t COFF_MAGIC = 0x0A12;
constexpr uint16_t COFF_OPT_MAGIC = 0xC0DE;
constexpr uint32_t COFF_BSS_ADDRESS = 0x60;
constexpr size_t COFF_BACKPATCH_MAX = 2048;
// The line number count of a section header is a 16-bit field.
constexpr uint32_t COFF_LINE_COUNT_MAX = 0xFFFF;

// Storage classes.
enum : uint8_t {
  COFF_C_AUTO = 1,
  COFF_C_EXT = 2,
  COFF_C_STAT = 3,
  COFF_C_MOS = 8,
  COFF_C_STRTAG = 10,
  COFF_C_MOU = 11,
  COFF_C_UNTAG = 12,
  COFF_C_REGPARM = 17,
  COFF_C_FIELD = 18,
  COFF_C_BLOCK = 100,
  COFF_C_FCN = 101,
  COFF_C_EOS = 102,
  COFF_C_FILE = 103,
};

struct CoffEntry {
  uint8_t bytes[COFF_SYMBOL_ENTRY_SIZE] = {};
};

struct CoffLine {
  uint32_t address = 0;  // or the function's symbol index when line is 0
  uint16_t line = 0;
};

struct CoffBackpatch {
  uint32_t aux_index = 0;
  std::string tag;
  bool open = true;
};

struct CoffState {
  uint32_t text_start = 0;
  uint32_t text_size = 0;
  std::vector<CoffEntry> symbols;  // auxiliary entries included
  std::vector<CoffLine> lines;
  std::string strings;                    // names after the 4-byte size field
  int64_t last_file_index = -1;           // the most recent .file symbol
  int64_t last_function_aux = -1;         // the most recent function's auxiliary entry
  DebugStruct* function_scope = nullptr;  // structure tags of the current function
  DebugStruct* file_scope = nullptr;      // and of the current source file
  std::vector<CoffBackpatch> backpatch;
  bool struct_written = false;
  bool pointer_warned = false;
  bool too_many_lines_reported = false;
  // Created by the driver and handed over; coff_write() writes and closes it.
  // The debug writer's list of sources and the one it is writing, so that a
  // tag can be found in an earlier part of the same source file.
  const DebugSource* sources = nullptr;
  const DebugSource* writing = nullptr;
  FILE* coff_out = nullptr;  // .cof
  std::string coff_name;     // "<base>.cof"
};
extern CoffState coff_state;

void coff_reset();  // also closes a .cof file not yet written
void coff_set_output(FILE* out, const std::string& name);
void coff_close_output();
void coff_prepare();
void coff_write();

// Builders called by the debug walk.
void coff_file_symbol(const std::string& name);
void coff_symbol(const std::string& name, char kind, uint32_t value, const std::string& type,
                 int level);
void coff_function(const std::string& name, int32_t first_line, uint32_t address,
                   const std::string& type, uint32_t size);
void coff_function_end(int32_t last_line);
void coff_block(char brace, int32_t line, uint32_t address);
void coff_line(int32_t relative_line, uint32_t address);
void coff_struct(DebugStruct* structure);
void coff_resolve_tags(bool final);
// level 1: the function's structures; level 0: the file's (also clears the
// function-level scope).
void coff_set_struct_scope(int level, DebugStruct* list);
void coff_set_source(const DebugSource* sources, const DebugSource* writing);

// The type mapper: sets the type (and may change class, value and section)
// of the symbol at index, adding auxiliary entries for arrays and tags.
void coff_map_type(uint32_t index, const std::string& type);
// Index of the tag's entry, or -1.
int64_t coff_find_tag(const std::string& tag, bool final);

// The time stamp: SOURCE_DATE_EPOCH when it holds a number, else now.
uint32_t coff_time_stamp();
// The whole file as it will be written (used by coff_write and by tests).
std::vector<uint8_t> coff_image();
