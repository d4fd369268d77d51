#include "output/debug.h"

void debug_reset() {}
void read_debug_record() {}
void write_debug_file(const char*) {}
