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
#include <cstring>
#include <memory>
#include <vector>
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/outfile.h"
#include "input/lklex.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lkmodel.h"

namespace {

constexpr uint32_t HEX_RECORD_BYTES = 20;
constexpr uint32_t ADDRESS_SPACE = 0x10000;

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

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

// The two digits of every byte value, high digit first.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = HEX_DIGITS[b >> 4];
      pair[b][1] = HEX_DIGITS[b & 0xf];
    }
  }
};
constexpr HexPairs HEX_PAIRS;

// The Intel HEX text is formatted into this block and handed to the output
// file a block at a time: an image of 48 KiB is some 2,500 records, and a
// stream call for each (or a growing string for the whole file) would cost
// more than the formatting itself.  The block is 64 KiB, so that the HEX
// file of a small program goes out in one write() (the system call costs
// more than formatting a few hundred records); it comes from the heap
// uncleared, where the file texts freed after pass 2 leave pages the
// process has touched already, so it costs no fresh pages either.
struct HexBlock {
  static constexpr size_t SIZE = 64 * 1024;
  static constexpr size_t RECORD_CHARS = 1 + 2 * (4 + HEX_RECORD_BYTES + 1) + 1;
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(SIZE);
  char* text = block.get();
  size_t n = 0;
  FILE* out;
  explicit HexBlock(FILE* stream) : out(stream) {}
  ~HexBlock() { flush(); }
  void flush() {
    if (n > 0) outfile_write(out, text, n);
    n = 0;
  }
  void append(const char* chars, size_t count) {
    if (SIZE - n < count) flush();
    std::memcpy(text + n, chars, count);
    n += count;
  }
  char* put_byte(char* p, unsigned b) {
    std::memcpy(p, HEX_PAIRS.pair[b & 0xff], 2);
    return p + 2;
  }
  // One data record of 1 to 20 bytes.
  void record(uint32_t address, const uint8_t* bytes, uint32_t count) {
    if (SIZE - n < RECORD_CHARS) flush();
    char* p = text + n;
    *p++ = ':';
    unsigned hi = (address >> 8) & 0xff, lo = address & 0xff;
    unsigned sum = count + hi + lo;
    p = put_byte(p, count);
    p = put_byte(p, hi);
    p = put_byte(p, lo);
    p = put_byte(p, 0);
    for (uint32_t k = 0; k < count; ++k) {
      p = put_byte(p, bytes[k]);
      sum += bytes[k];
    }
    p = put_byte(p, 0x100 - (sum & 0xff));
    *p++ = '\n';
    n = static_cast<size_t>(p - text);
  }
#if defined(__SSE2__)
  // A full record of 20 bytes, with 32 bytes readable from `bytes` on: the
  // digits of sixteen bytes at a time in a few vector steps, where the loop
  // above takes some ten instructions a byte (an image of 48 KiB is some
  // 2,500 records).  The digits of the second step run 24 characters past
  // the record's; the record's end and the next record overwrite them, and
  // WIDE_CHARS keeps the room for them.
  static constexpr size_t WIDE_CHARS = RECORD_CHARS + 32;
  static char* put_digits16(char* p, __m128i b) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), nibble);
    const __m128i low = _mm_and_si128(b, nibble);
    auto ascii = [](__m128i d) {
      // '0' + d, and 7 more for the letters A to F.
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(9)), _mm_set1_epi8(7));
      return _mm_add_epi8(_mm_add_epi8(d, _mm_set1_epi8('0')), letter);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), ascii(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), ascii(_mm_unpackhi_epi8(high, low)));
    return p + 32;
  }
  void full_record(uint32_t address, const uint8_t* bytes) {
    if (SIZE - n < WIDE_CHARS) flush();
    char* p = text + n;
    *p++ = ':';
    unsigned hi = (address >> 8) & 0xff, lo = address & 0xff;
    p = put_byte(p, HEX_RECORD_BYTES);
    p = put_byte(p, hi);
    p = put_byte(p, lo);
    p = put_byte(p, 0);
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // Bytes 16 to 19 in the low lanes, the rest cleared for the sum.
    const __m128i rest = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16)),
                                       _mm_set_epi32(0, 0, 0, -1));
    put_digits16(p, first);
    put_digits16(p + 32, rest);
    p += 2 * HEX_RECORD_BYTES;
    // The byte sum: two partial sums of eight bytes each per vector.
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(first, _mm_setzero_si128()),
                                       _mm_sad_epu8(rest, _mm_setzero_si128()));
    const unsigned sum = HEX_RECORD_BYTES + hi + lo + static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
                         static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    p = put_byte(p, 0x100 - (sum & 0xff));
    *p++ = '\n';
    n = static_cast<size_t>(p - text);
  }
#endif
  // `readable` is how many bytes from `bytes` on may be read (the image's
  // end), which may lie beyond the run.
  void run(uint32_t address, const uint8_t* bytes, uint32_t length, size_t readable) {
    while (length > 0) {
      uint32_t count = length < HEX_RECORD_BYTES ? length : HEX_RECORD_BYTES;
#if defined(__SSE2__)
      if (count == HEX_RECORD_BYTES && readable >= 32)
        full_record(address, bytes);
      else
#endif
        record(address, bytes, count);
      address += count;
      bytes += count;
      length -= count;
      readable -= count;
    }
  }
};

// The first index in [from, to) whose flag is set, or `to`: 64 or 32 flags
// at a time, then eight, since most of a 64 KiB image is usually unused.
uint32_t next_used(const uint8_t* used, uint32_t from, uint32_t to) {
#if defined(__SSE2__)
  while (from + 64 <= to) {
    const __m128i* v = reinterpret_cast<const __m128i*>(used + from);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff) break;
    from += 64;
  }
#endif
  while (from + 32 <= to) {
    uint64_t w[4];
    std::memcpy(w, used + from, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    from += 32;
  }
  while (from + 8 <= to) {
    uint64_t word;
    std::memcpy(&word, used + from, 8);
    if (word != 0) break;
    from += 8;
  }
  while (from < to && !used[from]) ++from;
  return from;
}

// The first index in [from, to) whose flag is clear, or `to`.
uint32_t next_unused(const uint8_t* used, uint32_t from, uint32_t to) {
  const void* zero = std::memchr(used + from, 0, to - from);
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - used) : to;
}

constexpr char END_RECORD[] = ":00000001FF\n";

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
  HexBlock block(out);
  block.run(address, bytes, length, length);
}

void write_intel_hex() {
  FILE* out = hex_state.record_out;
  const MemoryMap* image = find_memory_map(0);
  if (!out || !image) return;
  // Only the 16-bit address space is written, whatever the image's size.
  uint32_t limit = image->size < ADDRESS_SPACE ? image->size : ADDRESS_SPACE;
  const uint8_t* used = image->used.data();
  {
    HexBlock block(out);
    if (model_state.settings.fill_all) {
      if (limit == ADDRESS_SPACE) {
        block.run(0, image->data.data(), ADDRESS_SPACE, image->data.size());
      } else {
        // An image smaller than the address space: the addresses it lacks
        // hold the fill value like every other unlinked byte.
        std::vector<uint8_t> whole(ADDRESS_SPACE,
                                   static_cast<uint8_t>(model_state.settings.fill_value & 0xff));
        std::copy(image->data.begin(), image->data.begin() + limit, whole.begin());
        block.run(0, whole.data(), ADDRESS_SPACE, whole.size());
      }
    } else {
      // The runs of consecutive used addresses, each as it is found.
      for (uint32_t a = next_used(used, 0, limit); a < limit; a = next_used(used, a, limit)) {
        uint32_t start = a;
        a = next_unused(used, a, limit);
        block.run(start, image->data.data() + start, a - start, image->data.size() - start);
      }
    }
    block.append(END_RECORD, sizeof END_RECORD - 1);
  }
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
