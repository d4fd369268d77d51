// Code addresses stored anywhere in the image, and how the Code Compressor
// makes them follow the code it moves (see codeaddr.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "link/lkrloc.h"

struct CodeRegion;
struct MemoryMap;
struct TargetMap;

constexpr uint32_t NOT_IN_TEXT = 0xFFFFFFFFu;

// One stored code address the compressor rewrites after the run.
struct CodeAddressUse {
  uint32_t location = 0;        // image address of its first byte
  uint32_t insn = NOT_IN_TEXT;  // text offset of the instruction that holds it
  uint32_t address = 0;         // the old address
  CodeFillForm form = FILL_WORD;
  bool big_endian = false;
  bool text_end = false;        // the end symbol of the text: follows the new end
};
struct CodeAddressPlan {
  std::vector<CodeAddressUse> uses;
};

// A byte of the image outside the text and its new value.
struct ImageByte {
  uint32_t address = 0;
  uint8_t value = 0;
};

// Before the disassembly: every stored address that is not a call, branch,
// vector or function literal becomes a branch target of the text, so that it
// stays an instruction start and the listing shows it.
void mark_code_address_targets(const std::vector<CodeAddressFill>& fills, const CodeRegion* vectors,
                               const CodeRegion* func_lit, CodeRegion* text);

// After the disassembly: checks that every fill can follow the code and keeps
// the instructions holding one out of created procedures.  False, after a
// "!W" warning naming the first fill that cannot, when the run must not go on.
bool plan_code_addresses(const std::vector<CodeAddressFill>& fills, const MemoryMap* image,
                         const CodeRegion* vectors, const CodeRegion* func_lit, CodeRegion* text,
                         CodeAddressPlan* plan);

// After the rewriting: the uses inside the text are written into the new text,
// and the bytes of the others are returned for the image.
void write_code_addresses_in_text(const CodeAddressPlan& plan, const CodeRegion* text, CodeRegion* compressed,
                                  uint32_t main_size, TargetMap* map);
std::vector<ImageByte> code_address_image_bytes(const CodeAddressPlan& plan, const CodeRegion* text,
                                                const CodeRegion* compressed, uint32_t main_size,
                                                TargetMap* map);
