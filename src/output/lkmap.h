// The map file: areas, symbols, files linked and definitions.
#pragma once

#include <cstdio>

struct Area;
struct Symbol;

// Writes the map to a file the caller created and will close.
void map_write_to(FILE* out);
// Creates base_name + "." + ext ("mp", or "mp2" before compression) through
// base/outfile, writes the map and closes it.
void map_write(const char* ext);
// One area block on the open map file.
void write_area_map(FILE* out, const Area* area);
// The order of an area's symbols: -1, 0 or 1 by address before compression
// (value plus segment address, compared unsigned).
int compare_symbol_address(const Symbol* a, const Symbol* b);
