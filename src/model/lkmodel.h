// The link model: the files of the link, their modules (headers), the areas
// and the segments each module contributes, base definitions, the address
// ranges of the layout, the memory maps (the image is map 0) and the settings
// of the run.  Symbols live in model/lksym.h, debug records in model/lkdebug.h.
//
// These are plain records that every pass reads; nothing here knows how a
// record line is read or how an image is written.  The units that build the
// model hold its lists in their own state (the reader its headers and areas,
// the layout its maps); this unit holds only what the whole run shares: the
// settings, written by the option parser before the link starts and read by
// everyone after, and the list of files in link order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/inlinevec.h"
#include "model/recname.h"

// Significant length of a symbol, area or module name.  (The system headers
// already own the name NAME_MAX.)
constexpr int LEX_NAME_MAX = 128;
// A name buffer: LEX_NAME_MAX characters plus a terminating zero.
using LexName = char[LEX_NAME_MAX + 1];

struct Symbol;
struct DebugFile;
struct Area;
struct Header;
struct AddressRange;

enum : unsigned { FMT_S19 = 1, FMT_HEX = 2, FMT_COFF = 4, FMT_ELF = 8 };

// Words per option file and per environment value.
constexpr size_t MAX_WORDS = 512;
// Longest base name and library directory; longer ones are refused.
constexpr size_t LK_PATH_MAX = 4096;
// Longest library file name that -l may form.
constexpr size_t LK_LIBNAME_MAX = 255;

// One per file of the link (thousands in a big one), so without a destructor:
// its name lies in the record blocks (model/recname.h).
struct InputFile {
  InputFile* next = nullptr;
  RecordName name;
  bool is_extract = false;  // the file of extracted library modules, "<library>"
};

struct LinkSettings {
  unsigned output_format = FMT_HEX;
  uint32_t fill_value = 0xff;
  bool fill_all = false;
  int debug_level = 0;
  int diag_level = 0;
  bool compress = false;
  bool compress_max = false;          // --compress=max (implies -O)
  uint32_t compress_strategies = 0;   // its strategies (compress/optmax.h)
  bool no_startup = false;
  std::string startup_name = "crt430.o";
  std::string library_dir;
  std::string base_name;
  bool base_named = false;  // base_name set (by -o or the first file argument)
  bool compressed = false;
  std::vector<std::string> report_files;  // --report=<file>, each written
  int64_t ram_end = -1;                   // --ram-end=<address>; -1: not given
};

enum : unsigned { AREA_OVR = 0x04, AREA_ABS = 0x08, AREA_PAG = 0x10, AREA_RAM = 0x20 };
enum : unsigned { AREA_BASE_SET = 1 };

// One module's contribution to one area.  A link has some two per module;
// the debug file records hung on a segment, which only a link with debug
// records has, are kept beside (segment_debug_files).
struct AreaSegment {
  AreaSegment* next = nullptr;  // next segment of the same area
  Area* area = nullptr;
  Header* header = nullptr;
  uint32_t address = 0;
  uint32_t size = 0;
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
// costs nothing until records back it.  The areas and symbols of a small
// module fit in the header itself (see model/inlinevec.h): two areas (its
// code and its data) and four symbols; a compiler's modules have more, and
// their tables are cut from the record blocks at the announced size.  There
// is one header per module, so it is kept small and without a destructor.
struct Header {
  Header* next = nullptr;
  InputFile* file = nullptr;
  uint32_t n_areas = 0;
  uint32_t n_symbols = 0;
  InlineVector<AreaSegment*, 2> areas;
  InlineVector<Symbol*, 4> symbols;
  RecordName module_name;
};

// The area segment / symbol at a record index, or nullptr when the index is
// beyond what the module announced or filled.  Inline: relocation asks for
// one or two of them for every relocation item.
inline AreaSegment* header_area(const Header* h, uint32_t index) {
  if (!h || index >= h->n_areas || index >= h->areas.size()) return nullptr;
  return h->areas[index];
}
inline Symbol* header_symbol(const Header* h, uint32_t index) {
  if (!h || index >= h->n_symbols || index >= h->symbols.size()) return nullptr;
  return h->symbols[index];
}

struct BaseDefinition {
  BaseDefinition* next = nullptr;
  std::string name;
  std::string text;  // the whole definition text as given
  bool from_object = false;  // a "!b" directive of an object, not -b
};

struct AddressRange {
  AddressRange* next = nullptr;
  uint32_t lo = 0;  // lowest free address; grows as segments are placed
  uint32_t hi = 0;  // last address, inclusive; lo > hi means exhausted
};

struct MemoryMap {
  MemoryMap* next = nullptr;
  int id = 0;
  uint32_t size = 0;
  std::vector<uint8_t> data;  // indexed by target address
  std::vector<uint8_t> used;  // 1 = written
};

// The largest image of target memory the link will create.  A 16-bit target
// with the compressor's headroom needs 0x18000 bytes; anything far beyond
// that comes from a mistyped range and would only cost memory.
constexpr uint32_t IMAGE_SIZE_MAX = 0x200000;

struct ModelState {
  LinkSettings settings;
  InputFile* files = nullptr;  // link order
  // The first debug file record read in each segment's module (the rest
  // follow it), for the segments that have one.
  std::unordered_map<const AreaSegment*, DebugFile*> debug_files;
};
extern ModelState model_state;

// The file records read in the segment's module, in order: the first of
// them, or null.
inline DebugFile* segment_debug_files(const AreaSegment* seg) {
  if (model_state.debug_files.empty()) return nullptr;
  auto it = model_state.debug_files.find(seg);
  return it == model_state.debug_files.end() ? nullptr : it->second;
}
inline void segment_set_debug_files(const AreaSegment* seg, DebugFile* first) {
  model_state.debug_files[seg] = first;
}

void model_reset();
// Appends a file to the end of the link list.
InputFile* add_input_file(const std::string& name);
