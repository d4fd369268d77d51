// Files of other tool chains given to the linker.
#pragma once

#include <cstddef>
#include <string>

// For a file in a format norvel does not read but that its tool chain can
// convert (an ELF object, a GNU ar archive), the hint to print after the
// message about it; nullptr for any other file or one that cannot be read.
const char* foreign_format_hint(const std::string& path);
// The same for the first bytes of a file.
const char* foreign_format_of(const char* head, size_t n);
