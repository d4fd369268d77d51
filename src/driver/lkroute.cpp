// Record routing.
//
// Every line of an object file is one record, told apart by its first
// letter.  The units that read the records know nothing of each other: the
// reader builds the modules, areas and symbols; relocation reads the text and
// its relocations; the debug grammar collects the "d" records; the layout
// takes base directives.  This table decides who gets which letter in which
// pass, and hands a relocated text record on to the image and the S1 writer,
// so that the units below never call upwards.
//
//   letter  pass 1                     pass 2
//   X D Q   radix (reader)             radix (reader)
//   H       header (reader)            next header (reader)
//           and, in both passes, a fresh paging context and text (relocation)
//   M       module name (reader)       -
//   A       area (reader)              -
//           and, in both passes, the start of the paging context (relocation)
//   S       symbol (reader)            -
//   T R P   -                          relocation; after "R" the image, then
//                                      the S1 record with -fmots19
//   d       debug record (debug)       -
//   !b      base directive (layout)    -
#include "driver/lkroute.h"

#include "base/lkdiag.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "link/lksubs.h"
#include "model/lkmodel.h"
#include "output/debug.h"
#include "output/lkhex.h"

namespace {

// Pass 1 takes base directives only.
void read_directive(int) {
  if (lex_skip_blanks() != 'b') return;
  define_base(lex_state.lex_cursor, true);
}

// A relocated text record goes into the image and, for S-record output, out
// as an S1 record in the order the records come.
void emit_text() {
  if (!rloc_state.text_ready) return;
  write_text_to_image();
  if (model_state.settings.output_format & FMT_S19) {
    uint32_t pc = rloc_state.text_address;
    if (pc > 0xffff)
      link_error("code at %#x lies above the 16-bit addresses of an S1 record", pc);
    else
      write_s1_record();
  }
}

// The entries of the table's two columns.  A header starts a fresh paging
// context and text in both passes, an area record the paging context.
void header_pass1(int) {
  read_header_record();
  rloc_clear_paging_context();
  rloc_forget_text();
}
void header_pass2(int) {
  next_header_pass2();
  rloc_clear_paging_context();
  rloc_forget_text();
}
void module_pass1(int) { read_module_record(); }
void area_pass1(int) {
  read_area_record();
  rloc_start_paging_context(reader_state.area_list);
}
void area_pass2(int) { rloc_start_paging_context(reader_state.area_list); }
void symbol_pass1(int) { read_symbol_record(); }
void debug_pass1(int) { read_debug_record(); }
void relocation_pass2(int letter) {
  relocate_record(letter);
  emit_text();
}

// The table above as the readers of each letter in each pass.
constexpr RecordRoutes routes_of(int pass) {
  RecordRoutes r;
  for (int letter : {'X', 'D', 'Q'}) r.reader[letter] = read_radix_record;
  r.reader['H'] = pass == 1 ? header_pass1 : header_pass2;
  r.reader['A'] = pass == 1 ? area_pass1 : area_pass2;
  if (pass == 1) {
    r.reader['M'] = module_pass1;
    r.reader['S'] = symbol_pass1;
    r.reader['d'] = debug_pass1;
    r.reader['!'] = read_directive;
  } else {
    r.reader['T'] = relocate_record;
    r.reader['P'] = relocate_record;
    r.reader['R'] = relocation_pass2;
  }
  return r;
}

}  // namespace

constinit const RecordRoutes RECORD_ROUTES[2] = {routes_of(1), routes_of(2)};

bool record_read_in_pass1(int letter) {
  return letter >= 0 && letter < 256 && RECORD_ROUTES[0].reader[letter];
}

bool record_read_in_pass2(int letter) {
  return letter >= 0 && letter < 256 && RECORD_ROUTES[1].reader[letter];
}
