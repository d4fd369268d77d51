// Builds a small link model (files, headers, areas, segments, symbols) by
// hand, so that the writers can be tested on exactly the records a case
// needs without running the reader and the layout.
#pragma once

#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lksym.h"
#include "output/debug.h"

namespace model {

inline InputFile* add_input(const std::string& name, bool extract = false) {
  InputFile* f = new_record<InputFile>();
  f->name = name;
  f->is_extract = extract;
  InputFile** tail = &model_state.files;
  while (*tail) tail = &(*tail)->next;
  *tail = f;
  return f;
}

inline Header* add_header(InputFile* file, const std::string& module) {
  Header* h = reader_append_header();
  h->file = file;
  h->module_name = module;
  return h;
}

inline Area* add_area(const std::string& name, unsigned flags, uint32_t address = 0,
                      uint32_t size = 0) {
  Area* a = reader_append_area(name);
  a->flags = flags;
  a->address = address;
  a->size = size;
  return a;
}

inline AreaSegment* add_segment(Area* area, Header* header, uint32_t address, uint32_t size) {
  AreaSegment* s = new_record<AreaSegment>();
  s->area = area;
  s->header = header;
  s->address = address;
  s->size = size;
  AreaSegment** tail = &area->segments;
  while (*tail) tail = &(*tail)->next;
  *tail = s;
  if (header) header->areas.push_back(s);
  reader_state.current_segment = s;
  return s;
}

inline Symbol* define(const std::string& name, AreaSegment* seg, uint32_t value) {
  return sym_define(name.c_str(), false, value, seg);
}

// Hands debug lines ("dbfile main.c", ...) to the debug reader as pass 1
// would: the scanner on the line, the record letter consumed.
inline void feed_debug(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    diag_state.message_line++;
    lex_set_text(line.c_str());
    int letter = lex_record_letter();
    if (letter == 'd') read_debug_record();
  }
}

}  // namespace model
