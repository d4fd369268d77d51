// Relocation of text records ("T", "R") and the paging check ("P"), pass 2.
#pragma once

#include <cstdint>
#include <vector>

struct Area;
struct AreaSegment;
struct Symbol;

enum : unsigned {
  RELOC_BYTE = 0x01,
  RELOC_SYMBOL = 0x02,
  RELOC_PCREL = 0x04,
  R_BYT2 = 0x08,
  RELOC_HIBYTE = 0x40,
  RELOC_JUMP10 = 0x80,
};

constexpr int TEXT_MAX = 16;

// An image location that a relocation filled with an address derived from the
// text (a symbol defined in the text area, or the text area itself).  The Code
// Compressor moves the code, so it must find every such place and either make
// it follow the code or refuse to run.
enum CodeFillForm : uint8_t {
  FILL_WORD = 0,       // two bytes at location, in `big_endian` order
  FILL_LOW_BYTE = 1,   // one byte: the low half of the address
  FILL_HIGH_BYTE = 2,  // one byte: the high half of the address
  FILL_RELATIVE = 3,   // a PC-relative field or a 10-bit jump: a distance, not an address
};
// Pass 2 keeps one per code address of the image (two per module of a
// many-module link), so the record takes sixteen bytes.
struct CodeAddressFill {
  uint32_t location = 0;          // image address of the field's first kept byte
  uint16_t address = 0;           // the address the relocation computed
  CodeFillForm form = FILL_WORD;
  bool big_endian = false;        // FILL_WORD: the record's byte order
  const Symbol* symbol = nullptr; // the symbol referred to; null for an area reference
};

struct RelocState {
  uint32_t text_value[TEXT_MAX] = {};
  uint8_t text_keep[TEXT_MAX] = {};
  int rtcnt = 0;
  bool text_valid = false;  // the last text record was read without error
  // The last text record was refused with a message; the relocation or
  // paging record that belongs to it is passed over in silence.
  bool text_refused = false;
  // The record's full target address after relocation.  The buffer keeps
  // only 16 bits of it; the image is written at this one, so code placed at
  // or above 0x10000 never wraps into low memory.
  uint32_t text_address = 0;
  // The number of values of the relocated record that go to the image (the
  // bytes behind the address, less the ones the byte fields dropped).
  int text_kept = 0;
  // The last "R" record was relocated and fits the image: the routing then
  // writes it to the image (and as an S1 record).
  bool text_ready = false;
  // Paging context, cleared at every header record.
  Area* current_area = nullptr;
  AreaSegment* current_segment = nullptr;
  uint32_t current_page = 0;
  // The text area, and the last other area, once their names were compared
  // with "text": an area keeps its name for the whole link.
  const Area* text_area = nullptr;
  const Area* other_area = nullptr;
  // Every code address that pass 2 wrote into the image, in the order of
  // the records; handed to the compressor by the driver.
  std::vector<CodeAddressFill> code_fills;
  // Only the compressor and the size report read code_fills: the driver
  // clears this when neither runs, and the fills are not looked for.
  bool keep_code_fills = true;
};
extern RelocState rloc_state;

void rloc_reset();
// These three run for every header or area record of both passes: inline,
// so that the records that need nothing of them cost a test, not a call.
inline void rloc_clear_paging_context() {
  rloc_state.current_area = nullptr;
  rloc_state.current_segment = nullptr;
  rloc_state.current_page = 0;
}
// The paging context starts at the link's first area and its first segment
// (once: later area records leave it alone).
void rloc_enter_first_area(Area* first);
inline void rloc_start_paging_context(Area* first) {
  if (!rloc_state.current_area && first) rloc_enter_first_area(first);
}
// A new module: its relocation records never use the previous module's text.
inline void rloc_forget_text() {
  rloc_state.text_valid = false;
  rloc_state.text_refused = false;
}
// "%s in '%s' area '%s'" with the paging context of the relocation stage.
void report_area_context(const char* message);

// The steps of relocate_record, also for the tests.
void read_text_record();
void relocate_text();
void check_paging();
// One record of pass 2: inline, so that the routing's switch on the letter
// calls the step itself.
inline void relocate_record(int letter) {
  switch (letter) {
    case 'T': read_text_record(); break;
    case 'R': relocate_text(); break;
    case 'P': check_paging(); break;
    default: break;  // 'E': the end of the input needs nothing
  }
}
uint32_t add_word(uint32_t value, int index);
uint32_t add_byte(uint32_t value, int index, bool high);
bool add_jump(uint32_t displacement, int index);  // true when out of range
