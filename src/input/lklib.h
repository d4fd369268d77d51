// The library pass: picks the archive modules the link needs and copies them
// into one temporary object file, read by both passes as "<library>" (from
// memory: the file keeps what was written to it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/nametable.h"

struct InputFile;
struct LibModule;
struct FileText;

constexpr int LIB_HASH_SIZE = 64;
constexpr unsigned LIB_START_KEYS = 4096;  // see LibState::definition_starts

enum LibSymbolKind { LIB_DEFINITION, LIB_REFERENCE };

// One symbol line of an archive module.  (The object files' symbol lines
// get no record: see lib_scan_object.)
struct LibSymbol {
  LibSymbol* next = nullptr;    // next in its bucket or reference list
  // At most 128 significant characters, seen where the symbol line lies in
  // the file's text (kept in memory): a link reads tens of thousands of
  // symbol lines here, and a copy of each name would cost an allocation.
  std::string_view name;
  LibSymbolKind kind = LIB_REFERENCE;
  // Definitions: the defining module; none when the name belongs to no
  // module (defined before a module's header, or by an object file that
  // comes first in the list).
  LibModule* module = nullptr;
  bool wanted = false;          // definitions: an object file refers to the name
};

// One module of an archive, between its ".start" and ".end" lines.
struct LibModule {
  LibModule* next = nullptr;
  std::string name;
  size_t offset = 0;                // just after the ".start" line
  size_t end = 0;                   // where its ".end" line starts
  LibSymbol* references = nullptr;  // latest first
  // The archive's text, read whole and kept in memory until the extraction:
  // the file itself is closed as soon as it is read, so a link of hundreds
  // of archives needs no more open files than one.
  const FileText* file = nullptr;
  // How many object files come before its archive in the list: an object
  // file among them that defines a name of the module owns that name.
  size_t objects_before = 0;
  bool needed = false;
};

struct LibState {
  LibModule* modules = nullptr;  // scan order
  LibModule* modules_last = nullptr;
  LibSymbol* definitions[LIB_HASH_SIZE] = {};
  // Index beside the 64 buckets: with thousands of library symbols the chains
  // make every lookup a long walk.  A name is entered at most once, so the
  // index answers exactly what the buckets would.  Its keys are the entries'
  // own names.
  NameTable definition_index;
  // Filters before the index: one bit per first character of the names
  // entered, then one per key of their first two characters (lklib.cpp).
  // An object file's symbol line whose name fails either is no archive's
  // definition, and costs neither the rest of its name nor a hash.
  uint64_t definition_firsts[256 / 64] = {};
  uint64_t definition_starts[LIB_START_KEYS / 64] = {};
  // The object files' texts in list order, scanned for their symbol lines
  // once every archive is read.
  std::vector<const FileText*> objects;
  std::vector<const InputFile*> archives;  // whose texts the modules point into
  std::string temp_name;            // empty until the first archive
  int temp_fd = -1;                 // the created temporary file until extraction
  // The symbol entries of the scan (four or so per module), cut from blocks
  // that the pass gives back when it ends: they point into texts and die
  // with the pass, and as records of the whole run they were a tenth of a
  // many-module link's memory.  The blocks are the size of the record
  // blocks (base/lkdiag), so that pass 1's records take their room.
  std::vector<std::unique_ptr<unsigned char[]>> symbol_blocks;
  size_t symbol_block_left = 0;     // entries left in the last block
};
extern LibState lib_state;

void lib_reset();
// Edits the list in place: archives leave it, the extract entry joins at the end.
void lib_pass(InputFile** list);

// Enters the modules of an archive's text.
void lib_read_archive(const FileText* text);
// Takes in the symbol lines of the object file that is `position`th in the
// list (counting object files only), once every archive is read: a name
// that an archive module defines is marked wanted where the object file
// refers to it, and kept from the module where the object file defines it
// first.  Answers the definitions it marked wanted first.
void lib_scan_object(const FileText* text, size_t position, std::vector<LibSymbol*>* wanted);
// Enters a definition unless the name is defined already; the first one wins.
void lib_add_definition(LibSymbol* entry, LibModule* module);
LibSymbol* lib_find_definition(std::string_view name);
unsigned lib_hash(std::string_view name);
// Marks the modules that define the referenced names, and all that they need.
void lib_mark_needed(LibSymbol* references);
// The needed modules' lines, one after another: the extract file's text.
std::string lib_extract();
