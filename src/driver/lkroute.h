// Record routing: which unit gets each record letter of an object file in
// each pass.
#pragma once

// Hands the current line (already given to the scanner) to the unit that
// reads its record kind in this pass (1 or 2).
void dispatch_record(int pass);
