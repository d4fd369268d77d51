// Intel HEX from the image at the end of the link, S1 records during pass 2.
//
//     :0311000012345650        Intel HEX data record: 3 bytes at 0x1100
//     :00000001FF              end record
//     S1051110123493           S1 record: 2 bytes at 0x1110
//
// The HEX writer formats the used bytes of the image (or, with -F, every
// address) in runs of consecutive used addresses, up to 20 bytes a record.
// The S1 writer formats one relocated text record straight from the record
// buffer, so S-records show the code as the input placed it.  Lines end in
// a plain line feed.
#include "output/lkhex.h"

#include <cstdio>
#include <vector>
#include <algorithm>

#include "base/outfile.h"
#include "input/lklex.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lkmodel.h"

namespace {

constexpr uint32_t HEX_RECORD_BYTES = 20;
constexpr uint32_t ADDRESS_SPACE = 0x10000;

const char HEX_DIGITS[] = "0123456789ABCDEF";

// One record line is built in a fixed buffer: at most 2 + 2 + 4 + 2 + 2 *
// 20 + 2 characters, a line feed and a zero.
struct RecordLine {
  char text[64];
  int n = 0;
  explicit RecordLine(const char* start) {
    while (*start) text[n++] = *start++;
  }
  void byte(unsigned b) {
    text[n++] = HEX_DIGITS[(b >> 4) & 0xf];
    text[n++] = HEX_DIGITS[b & 0xf];
  }
  void finish(FILE* out) {
    text[n++] = '\n';
    std::fwrite(text, 1, static_cast<size_t>(n), out);
  }
};

}  // namespace

HexState hex_state;

void hex_reset() {
  outfile_drop(hex_state.record_out);
  hex_state = HexState{};
}

void hex_set_output(FILE* out) { hex_state.record_out = out; }

void hex_close_output() {
  FILE* out = hex_state.record_out;
  hex_state.record_out = nullptr;
  outfile_close(out);
}

void write_hex_run(uint32_t address, const uint8_t* bytes, uint32_t length) {
  FILE* out = hex_state.record_out;
  if (!out) return;
  while (length > 0) {
    uint32_t n = length < HEX_RECORD_BYTES ? length : HEX_RECORD_BYTES;
    RecordLine line(":");
    unsigned sum = n + ((address >> 8) & 0xff) + (address & 0xff);
    line.byte(n);
    line.byte((address >> 8) & 0xff);
    line.byte(address & 0xff);
    line.byte(0);
    for (uint32_t k = 0; k < n; ++k) {
      line.byte(bytes[k]);
      sum += bytes[k];
    }
    line.byte((0x100 - (sum & 0xff)) & 0xff);
    line.finish(out);
    address += n;
    bytes += n;
    length -= n;
  }
}

void write_intel_hex() {
  FILE* out = hex_state.record_out;
  const MemoryMap* image = find_memory_map(0);
  if (!out || !image) return;
  // Only the 16-bit address space is written, whatever the image's size.
  uint32_t limit = image->size < ADDRESS_SPACE ? image->size : ADDRESS_SPACE;
  if (model_state.settings.fill_all) {
    if (limit == ADDRESS_SPACE) {
      write_hex_run(0, image->data.data(), ADDRESS_SPACE);
    } else {
      // An image smaller than the address space: the addresses it lacks
      // hold the fill value like every other unlinked byte.
      std::vector<uint8_t> whole(ADDRESS_SPACE,
                                 static_cast<uint8_t>(model_state.settings.fill_value & 0xff));
      std::copy(image->data.begin(), image->data.begin() + limit, whole.begin());
      write_hex_run(0, whole.data(), ADDRESS_SPACE);
    }
  } else {
    uint32_t a = 0;
    while (a < limit) {
      if (!image->used[a]) {
        ++a;
        continue;
      }
      uint32_t start = a;
      while (a < limit && image->used[a]) ++a;
      write_hex_run(start, image->data.data() + start, a - start);
    }
  }
  std::fputs(":00000001FF\n", out);
}

void write_s1_record() {
  FILE* out = hex_state.record_out;
  if (!out) return;
  const RelocState& r = rloc_state;
  // The address goes high byte first whatever the record byte order.
  unsigned hi = r.text_value[lex_state.high_byte_first ? 0 : 1] & 0xff;
  unsigned lo = r.text_value[lex_state.high_byte_first ? 1 : 0] & 0xff;
  unsigned count = 1;
  for (int k = 0; k < r.rtcnt; ++k) count += r.text_keep[k];
  RecordLine line("S1");
  line.byte(count);
  unsigned sum = count + hi + lo;
  line.byte(hi);
  line.byte(lo);
  for (int k = 2; k < r.rtcnt; ++k) {
    if (!r.text_keep[k]) continue;
    unsigned b = r.text_value[k] & 0xff;
    line.byte(b);
    sum += b;
  }
  line.byte(~sum & 0xff);
  line.finish(out);
}
