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

void read_directive(int pass) {
  if (pass != 1) return;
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

}  // namespace

// The letters of the two columns above; must agree with the switch below.
bool record_read_in_pass1(int letter) {
  switch (letter) {
    case 'X':
    case 'D':
    case 'Q':
    case 'H':
    case 'M':
    case 'A':
    case 'S':
    case 'd':
    case '!': return true;
    default: return false;
  }
}

bool record_read_in_pass2(int letter) {
  switch (letter) {
    case 'X':
    case 'D':
    case 'Q':
    case 'H':
    case 'A':
    case 'T':
    case 'P':
    case 'R': return true;
    default: return false;
  }
}

void dispatch_record(int pass) {
  int letter = lex_record_letter();
  switch (letter) {
    case 0: return;
    case 'X':
    case 'D':
    case 'Q': read_radix_record(letter); return;
    case 'H':
      if (pass == 1)
        read_header_record();
      else
        next_header_pass2();
      rloc_clear_paging_context();
      rloc_forget_text();
      return;
    case 'M':
      if (pass == 1) read_module_record();
      return;
    case 'A':
      if (pass == 1) read_area_record();
      rloc_start_paging_context(reader_state.area_list);
      return;
    case 'S':
      if (pass == 1) read_symbol_record();
      return;
    case 'T':
    case 'P':
      if (pass == 2) relocate_record(letter);
      return;
    case 'R':
      if (pass != 2) return;
      relocate_record(letter);
      emit_text();
      return;
    case 'd':
      if (pass == 1) read_debug_record();
      return;
    case '!': read_directive(pass); return;
    default: return;
  }
}
