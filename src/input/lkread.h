// The object file reader: both passes over the list of files, line by line,
// and the link model that pass 1 builds from the records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/lkdiag.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "model/lkmodel.h"
#include "util/nametable.h"

struct FileText;

// A line that pass 1 kept for pass 2: where it starts in its text, its line
// number for the messages, and its length (the squeeze between the passes
// moves it by that).  Six bytes, as a many-module link keeps tens of
// thousands: only a text shorter than 64 KiB has its lines kept (a longer
// one is walked whole by pass 2), so all three fit sixteen bits.  Pass 1
// walks its own lines of such a text by the same kind of list.
struct KeptLine {
  uint16_t offset;
  uint16_t line;
  uint16_t length;
};
constexpr size_t KEPT_TEXT_MAX = 0xffff;  // texts shorter than this

// A list of lines that pass 1's cut writes through a plain pointer: before
// the cut of a text it makes room for as many lines as the text has bytes
// (each line has one at least), so that the loop stores a line with no
// check of its own, and sets the size when it is done (see lkread.cpp).
struct LineList {
  std::unique_ptr<KeptLine[]> lines;
  size_t size = 0;
  size_t capacity = 0;
};

struct ReaderState {
  Header* header_list = nullptr;
  Header* header_last = nullptr;
  Area* area_list = nullptr;
  Area* area_last = nullptr;
  Header* current_header = nullptr;
  AreaSegment* current_segment = nullptr;  // of the most recent area record
  InputFile* current_input = nullptr;
  bool started = false;
  int pass = 0;  // 1 or 2 while the passes run
  // The text of the file being read (kept in memory, see lkfile.h), null
  // between files, and the position of its next line.  A line is one record
  // however long it is, so that no tail of a long line is ever read as a
  // record of its own.
  FileText* text = nullptr;
  size_t text_pos = 0;
  // The last header before the open file, to tell whether it held a module.
  Header* header_before_file = nullptr;
  // The error count when the open file was opened: a file that gave errors
  // is checked for a foreign format.
  int errors_before_file = 0;
  // Area lookup by name beside the ordered list.
  NameTable area_index;
  // The areas of the two latest area records, most recent first: modules
  // name the same few areas over and over, mostly in the same order, and
  // a comparison with these is a third of a lookup in the index.
  Area* recent_areas[2] = {};
  // Pass 2 reads only the records of a few letters, a third of the lines
  // of a typical module, and pass 1 none of the text records.  When the
  // routing has said which letters each pass reads (reader_route_letters),
  // pass 1 hands on only its own records, and notes where each line of pass
  // 2's starts and its line number; pass 2 walks that list instead of the
  // text.  Without it, both passes get every line.
  bool keep_for_pass2 = false;
  bool pass1_letters[256] = {};
  bool pass2_letters[256] = {};
  LineList kept;
  bool kept_walk = false;  // pass 2 walks the open file's kept lines
  bool keeping = false;    // pass 1 keeps the open file's lines
  // Pass 1 cuts such a text whole before it reads any of its records (see
  // cut_for_pass1 in lkread.cpp) and walks its own lines by this list,
  // rebuilt for each file; a binary line met on the way stops the cut, to
  // be reported when the walk gets there.
  LineList pass1_lines;
  int cut_lines = 0;  // the line number of the last line cut
  bool binary_pending = false;
  // The list a pass walks now, either pass 2's kept lines of the open file
  // or pass 1's own, and the text they lie in.
  const KeptLine* walk_pos = nullptr;
  const KeptLine* walk_end = nullptr;
  const char* walk_text = nullptr;
};
extern ReaderState reader_state;

// Reads one record-field number in the current radix.  A missing field, or
// one that is not a number of the radix, gets a counted error naming the
// record letter (and, through link_error, the file and line); the answer is
// then false and *value is 0.
bool read_record_number_failed(int letter, LexField how, const char* start);
inline bool read_record_number(int letter, uint32_t* value) {
  const char* start;
  LexField how = lex_field(value, &start);
  return how == LEX_FIELD_NUMBER || read_record_number_failed(letter, how, start);
}

void reader_reset();
// Starts a pass (1 or 2) at the first file.
void reader_restart(int pass = 0);
// From the next pass 1 on, each pass is handed only the records whose
// letter (the first non-blank character of the line) its predicate answers
// true for; the others must be ones that the pass ignores.  Pass 1 still
// walks every line (counting it, and reporting the binary ones), and notes
// the lines of pass 2's records for it.
void reader_route_letters(bool (*read_in_pass1)(int letter), bool (*read_in_pass2)(int letter));
// The next line of the pass, its text for the scanner; false after the
// last file.  Both passes mostly walk a list of lines (pass 2 the lines
// pass 1 kept, pass 1 its own of a text it cut whole), the most frequent
// case, answered inline; everything else (the next file, the cut of a text,
// a text walked line by line) is read_line_slow's.
bool read_line_slow();
inline bool read_line() {
  ReaderState& r = reader_state;
  if (r.walk_pos != r.walk_end) {
    const KeptLine& k = *r.walk_pos++;
    set_message_line(static_cast<int>(k.line));
    lex_state.lex_cursor = r.walk_text + k.offset;  // as lex_set_text, never null
    return true;
  }
  return read_line_slow();
}
// After pass 1: only the lines pass 2 reads stay in the files' texts (the
// others become empty lines), and the room saved goes back to the system.
void reader_squeeze_texts();
// The readers of the record kinds.  Which of them runs for a record letter
// in which pass is the driver's routing (driver/lkroute.h); each starts after
// the record letter.
void read_header_record();   // "H", pass 1
void next_header_pass2();    // "H", pass 2: the next module of pass 1
void read_module_record();   // "M"
void read_area_record();     // "A"
void read_symbol_record();   // "S"
void read_radix_record(int letter);  // "X", "D", "Q"
Area* find_area(std::string_view name);
// Appends a new module or a new area to the link model, in reading order (the
// area also joins the name index).  Pass 1 builds the model through these;
// tests build hand-made models with them too.
Header* reader_append_header();
Area* reader_append_area(std::string_view name);

// Reports every undefined symbol once per module that refers to it (as a
// counted error on stderr, or as a line on a map file), giving unplaced
// relocatable symbols the first segment of the link.
void sym_report_undefined(FILE* stream);
