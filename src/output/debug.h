// Debug records ("d" lines) collected in pass 1 and the .dbg writer.
#pragma once

void debug_reset();
// Pass 1, after the record letter "d" has been consumed.
void read_debug_record();
void write_debug_file(const char* base_name);
