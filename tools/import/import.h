// Conversion of one ELF relocatable object into one norvel object module.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elfread.h"

// The kinds of relocated field that norvel's relocation records can express.
enum class FieldKind : uint8_t {
  Word,    // 16-bit absolute
  PcWord,  // 16-bit relative to the field's own address (symbolic mode)
  Jump10,  // the 10-bit word offset of a relative jump
  Byte,    // 8-bit absolute
};

struct ObjReloc {
  uint32_t offset = 0;  // of the field inside its segment
  FieldKind kind = FieldKind::Word;
  bool to_symbol = false;  // ref is a symbol index; otherwise a segment index
  uint32_t ref = 0;
  uint16_t byte_addend = 0;  // Byte fields: the 16-bit addend the record carries
};

struct ObjSegment {
  std::string area;
  std::string origin;  // the ELF section it comes from; empty for the literals made here
  uint8_t flags = 0;
  uint32_t size = 0;  // even
  // Bytes [data_begin, data_end) are written by text records; the rest of
  // the segment only takes space (bss, RAM data, unused vector slots).
  std::vector<uint8_t> bytes;
  uint32_t data_begin = 0;
  uint32_t data_end = 0;
  std::vector<ObjReloc> relocs;  // sorted by offset
  std::vector<std::string> debug;  // "d" records of the segment's source lines
};

enum class SymKind : uint8_t { Def, Abs, Ref };

struct ObjSymbol {
  std::string name;
  SymKind kind = SymKind::Ref;
  uint32_t segment = 0;  // Def: the segment it lies in
  uint32_t value = 0;    // Def: offset in the segment; Abs: the value
};

struct ObjModule {
  std::string name;
  std::vector<ObjSegment> segments;
  std::vector<ObjSymbol> symbols;  // in record order: the index relocations use
  std::vector<std::string> directives;
  std::vector<std::string> warnings;
};

// What the importer knows about global names beyond the object at hand: the
// functions placed in the text area by any of the objects imported together.
// A code address is only moved into the
// function-literal table when its symbol is known to be such a function.
struct ImportKnowledge {
  std::set<std::string> text_functions;
  // Interrupt vector slot -> the object that sets it.  The linker does not
  // see two modules writing one vector (the table lies outside the flash
  // range it checks), so a joint import refuses that.
  std::map<int, std::string> vector_owner;
  // Start of the device's vector table (0xFF80 on an F5xx part), which makes
  // the N of __interrupt_vector_N a byte offset into it, as the msp430mcu
  // headers number their vectors.  0: N is a slot of the 16-word table at
  // 0xFFE0.
  uint32_t vector_table = 0;
  // Weak symbols, resolved among the objects imported together, since
  // norvel's records know no weakness: a weak definition is kept only when
  // no object defines the name strongly and no earlier object weakly (the
  // others become references to it); a weak reference that no object
  // defines becomes the absolute definition 0 in the first object that
  // makes it.  name -> path of the object that keeps it.
  std::set<std::string> strong_definitions;
  std::map<std::string, std::string> weak_definer;
  std::map<std::string, std::string> weak_zero_owner;
  // Leave "#f" immediates as they are (for comparing images with another
  // linker); the linker's -O makes them follow the code as well.
  bool keep_immediates = false;
};

// Collects the global definitions of an object into `known`.
void import_learn(const ElfObject& obj, ImportKnowledge& known);

// Throws ImportError naming the object, section and offset of any construct
// the norvel format cannot express.
ObjModule import_object(const ElfObject& obj, const std::string& module_name,
                        const ImportKnowledge& known);

// A module name the record reader reads back whole: letters, digits, "_",
// "." and "$", not starting with a digit, at most 128 characters.
std::string import_module_name(const std::string& path);
bool import_valid_name(const std::string& name);

// The module as norvel object-file text.
std::string import_write_module(const ObjModule& mod);
