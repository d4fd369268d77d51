// Relocation of text records ("T", "R") and the paging check ("P"), pass 2.
#pragma once

#include <cstdint>

struct Area;
struct AreaSegment;

enum : unsigned {
  RELOC_BYTE = 0x01,
  RELOC_SYMBOL = 0x02,
  RELOC_PCREL = 0x04,
  R_BYT2 = 0x08,
  RELOC_HIBYTE = 0x40,
  RELOC_JUMP10 = 0x80,
};

constexpr int TEXT_MAX = 16;

struct RelocState {
  uint32_t text_value[TEXT_MAX] = {};
  uint8_t text_keep[TEXT_MAX] = {};
  int rtcnt = 0;
  bool text_valid = false;  // the last text record was read without error
  // Paging context, cleared at every header record.
  Area* current_area = nullptr;
  AreaSegment* current_segment = nullptr;
  uint32_t current_page = 0;
};
extern RelocState rloc_state;

void rloc_reset();
void rloc_clear_paging_context();
void relocate_record(int letter);
