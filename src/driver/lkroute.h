// Record routing: which unit gets each record letter of an object file in
// each pass.
#pragma once

#include "input/lklex.h"

// The reader of each record letter in one pass, null for a letter the pass
// passes over (see lkroute.cpp); it starts after the letter, which it is
// given.
using RecordReader = void (*)(int letter);
struct RecordRoutes {
  RecordReader reader[256] = {};
};
extern const RecordRoutes RECORD_ROUTES[2];  // of pass 1 and pass 2

// Hands the current line (already given to the scanner) to the unit that
// reads its record kind in this pass (1 or 2).  Inline: both passes of a
// link hand on every line they read through here.
inline void dispatch_record(int pass) {
  const int letter = lex_record_letter();
  if (RecordReader read = RECORD_ROUTES[pass == 1 ? 0 : 1].reader[letter]) read(letter);
}

// Whether dispatch_record does anything with a record of this letter in
// pass 1 or in pass 2; the reader hands each pass only those
// (reader_route_letters).
bool record_read_in_pass1(int letter);
bool record_read_in_pass2(int letter);
