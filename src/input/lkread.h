// The object file reader: both passes over the list of files, line by line,
// and the link model that pass 1 builds from the records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

struct InputFile;
struct Symbol;
struct AddressRange;
struct DebugFile;
struct Header;
struct Area;

enum : unsigned { AREA_OVR = 0x04, AREA_ABS = 0x08, AREA_PAG = 0x10, AREA_RAM = 0x20 };
enum : unsigned { AREA_BASE_SET = 1 };

// One module's contribution to one area.
struct AreaSegment {
  AreaSegment* next = nullptr;  // next segment of the same area
  Area* area = nullptr;
  Header* header = nullptr;
  uint32_t address = 0;
  uint32_t size = 0;
  DebugFile* debug_files_first = nullptr;
  DebugFile* debug_files_last = nullptr;
};

// One per distinct area name of the link, in order of first appearance.
struct Area {
  Area* next = nullptr;
  AreaSegment* segments = nullptr;
  // The last segment the reader appended, so that appending does not walk
  // the whole list (the layout later puts the end marker at the head).
  AreaSegment* segments_last = nullptr;
  uint32_t address = 0;
  AddressRange* address_range = nullptr;
  uint32_t size = 0;
  unsigned state = 0;
  unsigned flags = 0;
  std::string name;
};

// One per object module.  The tables grow as the module's records fill them,
// never beyond the counts the header record announced, so a hostile count
// costs nothing until records back it.
struct Header {
  Header* next = nullptr;
  InputFile* file = nullptr;
  uint32_t n_areas = 0;
  std::vector<AreaSegment*> areas;
  uint32_t n_symbols = 0;
  std::vector<Symbol*> symbols;
  std::string module_name;
};

// The area segment / symbol at a record index, or nullptr when the index is
// beyond what the module announced or filled.
AreaSegment* header_area(const Header* h, uint32_t index);
Symbol* header_symbol(const Header* h, uint32_t index);

// Size of the read buffer of each object file.
constexpr size_t READ_BUFFER_SIZE = 16 * 1024;

struct ReaderState {
  Header* header_list = nullptr;
  Header* header_last = nullptr;
  Area* area_list = nullptr;
  Area* area_last = nullptr;
  Header* current_header = nullptr;
  AreaSegment* current_segment = nullptr;  // of the most recent area record
  InputFile* current_input = nullptr;
  FILE* fp = nullptr;
  bool started = false;
  // The current line, always whole: a line is one record however long it is,
  // so that no tail of a long line is ever read as a record of its own.
  std::string line;
  // The open file's bytes not yet split into lines.
  std::vector<char> buffer;
  size_t buffer_pos = 0;
  size_t buffer_len = 0;
  bool at_eof = false;
  // The last header before the open file, to tell whether it held a module.
  Header* header_before_file = nullptr;
  // Area lookup by name beside the ordered list.
  std::unordered_map<std::string, Area*> area_index;
};
extern ReaderState reader_state;

// Reads one record-field number in the current radix.  A missing field, or
// one that is not a number of the radix, gets a counted error naming the
// record letter (and, through link_error, the file and line); the answer is
// then false and *value is 0.
bool read_record_number(int letter, uint32_t* value);

void reader_reset();
void reader_restart();
bool read_line();
void dispatch_record(int pass);
Area* find_area(const std::string& name);
// Appends a new module or a new area to the link model, in reading order (the
// area also joins the name index).  Pass 1 builds the model through these;
// tests build hand-made models with them too.
Header* reader_append_header();
Area* reader_append_area(const std::string& name);
