// The map file: areas, symbols, files linked and definitions.
#pragma once

// Writes base_name + "." + ext ("mp", or "mp2" before compression).
void map_write(const char* ext);
