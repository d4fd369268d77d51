// Fixed companions of the fuzzed inputs: a startup object and a main object
// that exercise every area kind the linker knows (absolute vectors, function
// literals, the flash range of "lit", text), written out by the targets at
// start-up.
#pragma once

// The startup object of the end-to-end tests: the reset vector, the stack,
// a call of _main and a loop, the function-literal table and the lit range.
inline constexpr const char* FIXED_CRT430 =
    "; startup: reset vector, stack, a call of _main and a loop\n"
    "XL\n"
    "H 4 areas 5 global symbols\n"
    "M crt430\n"
    "A vector size 2 flags C\n"
    "S __reset_vector DefFFFE\n"
    "A func_lit size 0 flags 0\n"
    "S __func_lit_start Def0000\n"
    "A lit size 0 flags 0\n"
    "A text size C flags 0\n"
    "S __text_start Def0000\n"
    "S __start Def0000\n"
    "S _main Ref0000\n"
    "T FE FF 00 00\n"
    "R 00 00 00 00 00 02 03 00\n"
    "T 00 00 31 40 00 0A B0 12 00 00 FF 3F\n"
    "R 00 00 03 00 02 08 04 00\n";

// A main object that defines _main and refers to library functions, for
// links of a fuzzed archive.
inline constexpr const char* FIXED_MAIN =
    "; main: calls four library routines and returns\n"
    "XL\n"
    "H 2 areas 6 global symbols\n"
    "M main\n"
    "A text size 12 flags 0\n"
    "S _main Def0000\n"
    "S _strlen Ref0000\n"
    "S _lib_a Ref0000\n"
    "S _lib_b Ref0000\n"
    "S _memcpy Ref0000\n"
    "T 00 00 B0 12 00 00 B0 12 00 00 B0 12 00 00\n"
    "R 00 00 00 00 02 04 01 00 02 08 02 00 02 0C 03 00\n"
    "T 0C 00 B0 12 00 00 30 41\n"
    "R 00 00 00 00 02 04 04 00\n"
    "A bss size 4 flags 20\n"
    "S _count Def0000\n";

// A small default library for the option target's links.
inline constexpr const char* FIXED_LIBC =
    ".start\n"
    "XL\n"
    "H 1 areas 1 global symbols\n"
    "M strlen\n"
    "A text size 2 flags 0\n"
    "S _strlen Def0000\n"
    "T 00 00 30 41\n"
    "R 00 00 00 00\n"
    ".end\n"
    ".start\n"
    "XL\n"
    "H 1 areas 2 global symbols\n"
    "M lib_a\n"
    "A text size 4 flags 0\n"
    "S _lib_a Def0000\n"
    "S _lib_b Def0002\n"
    "T 00 00 30 41 30 41\n"
    "R 00 00 00 00\n"
    ".end\n"
    ".start\n"
    "XL\n"
    "H 1 areas 1 global symbols\n"
    "M memcpy\n"
    "A text size 2 flags 0\n"
    "S _memcpy Def0000\n"
    "T 00 00 30 41\n"
    "R 00 00 00 00\n"
    ".end\n";
