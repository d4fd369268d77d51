// Record routing: which unit gets each record letter of an object file in
// each pass.
#pragma once

// Hands the current line (already given to the scanner) to the unit that
// reads its record kind in this pass (1 or 2).
void dispatch_record(int pass);

// Whether dispatch_record does anything with a record of this letter in
// pass 1 or in pass 2; the reader hands each pass only those
// (reader_route_letters).
bool record_read_in_pass1(int letter);
bool record_read_in_pass2(int letter);
