// The library pass: picks the archive modules the link needs and copies them
// into one temporary object file, read by both passes as "<library>".
#pragma once

struct InputFile;

void lib_reset();
// Edits the list in place: archives leave it, the extract entry joins at the end.
void lib_pass(InputFile** list);
