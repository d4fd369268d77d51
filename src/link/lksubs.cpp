// Writing a relocated text record into the image.
//
// The kept values of the record buffer go to consecutive addresses from the
// record's full address on; values dropped by a byte relocation take no
// place, so the bytes behind them close up.  Inside the flash range a byte
// that is already in use and gets a different value means that two pieces of
// the program claim one address: that is reported, and the last write wins.
#include "link/lksubs.h"

#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/lkdiag.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"

namespace {

// Picks out the first `kept` bytes of sixteen: MASKS + TEXT_MAX - kept.
constexpr uint8_t MASKS[2 * TEXT_MAX] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

#if defined(__SSE2__)
// The common record, whole (no byte field dropped a value) and with sixteen
// bytes of the image from its address on: the values packed to bytes, the
// look at their flags, the merge into the image's bytes and flags, each a
// few vector steps, where the loops below take some hundred instructions a
// record.  False, with nothing written, when a byte of the record is in use
// already: the loops below then check and report each one.
bool write_whole_record(MemoryMap* image, const RelocState& r, uint32_t addr, uint32_t kept) {
  const __m128i* v = reinterpret_cast<const __m128i*>(r.text_value);
  const __m128i low = _mm_set1_epi32(0xff);
  // Every value masked to its byte fits a signed 16-bit and an unsigned
  // 8-bit lane, so the two packs keep them as they are.
  const __m128i words0 = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(v), low),
                                         _mm_and_si128(_mm_loadu_si128(v + 1), low));
  const __m128i words1 = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(v + 2), low),
                                         _mm_and_si128(_mm_loadu_si128(v + 3), low));
  // The two address values leave: byte k is value k + 2.
  const __m128i bytes = _mm_srli_si128(_mm_packus_epi16(words0, words1), 2);
  const __m128i mask =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(MASKS + TEXT_MAX - kept));
  uint8_t* used_at = image->used.data() + addr;
  uint8_t* data_at = image->data.data() + addr;
  const __m128i used = _mm_loadu_si128(reinterpret_cast<const __m128i*>(used_at));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(used, mask), _mm_setzero_si128())) != 0xffff)
    return false;
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_at));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(data_at),
                   _mm_or_si128(_mm_and_si128(mask, bytes), _mm_andnot_si128(mask, old)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(used_at),
                   _mm_or_si128(used, _mm_and_si128(mask, _mm_set1_epi8(1))));
  return true;
}
#endif

// Any record, byte by byte with every check.  A function of its own, so
// that the common record's way (write_text_to_image) keeps a small frame.
[[gnu::noinline]] void write_record_checked(MemoryMap* image, const RelocState& r, uint32_t addr) {
  // The kept bytes, closed up, first; then the checks and one copy.  Every
  // byte goes to an address of its own, so checking them all before writing
  // any reads the same old contents as writing them one by one would.
  // The loops over the whole buffer (a fixed count, which the compiler
  // turns into a few wide steps) are cheaper than the loops over the record's
  // values: pass 2 runs them for every record.
  uint8_t values[TEXT_MAX];
  for (int k = 0; k < TEXT_MAX; ++k) values[k] = static_cast<uint8_t>(r.text_value[k] & 0xff);
  const uint8_t* bytes = values + 2;
  uint8_t closed[TEXT_MAX];
  const uint32_t kept = static_cast<uint32_t>(r.text_kept);
  if (r.text_kept != r.rtcnt - 2) {
    // A byte field dropped values: the bytes behind them close up.
    bytes = closed;
    uint32_t n = 0;
    for (int k = 2; k < r.rtcnt; ++k) {
      closed[n] = values[k];
      n += r.text_keep[k];
    }
    LK_CHECK(n == kept, "lksubs");
  }
  // relocate_text refuses records beyond the image with a counted error;
  // arriving here with one is a fault of the linker itself.
  if (uint64_t{addr} + kept > image->size) {
    std::fprintf(stderr, "addr %#x rtcnt %d MAX %#X\n", addr, r.rtcnt, image->size);
    consistency_failure("addr+(rtcnt-2) < image->size", "lksubs", __LINE__);
  }
  // Most records land on unused bytes: one look at their flags first, all
  // sixteen at once where the image reaches that far, the record's own
  // picked out by a mask.
  const uint8_t* used = image->used.data() + addr;
  uint8_t any_used = 0;
  if (uint64_t{addr} + TEXT_MAX <= image->used.size()) {
    const uint8_t* mask = MASKS + TEXT_MAX - kept;
    for (int k = 0; k < TEXT_MAX; ++k) any_used |= used[k] & mask[k];
  } else {
    for (uint32_t k = 0; k < kept; ++k) any_used |= used[k];
  }
  for (uint32_t k = 0; any_used && k < kept; ++k) {
    const uint32_t p = addr + k;
    if (p >= area_state.flash_start && p <= area_state.flash_end && image->used[p] &&
        image->data[p] != bytes[k])
      link_error("Code address %#x already contains a value", p);
  }
  std::memcpy(image->data.data() + addr, bytes, kept);
  std::memset(image->used.data() + addr, 1, kept);
}

}  // namespace

void write_text_to_image() {
  // The image is the first map nearly always: found without the call.
  MemoryMap* image = area_state.maps && area_state.maps->id == 0 ? area_state.maps : find_memory_map(0);
  if (!image) return;
  const RelocState& r = rloc_state;
  const uint32_t addr = r.text_address;
#if defined(__SSE2__)
  if (r.text_kept == r.rtcnt - 2 && static_cast<uint32_t>(r.text_kept) <= TEXT_MAX - 2 &&
      uint64_t{addr} + static_cast<uint32_t>(r.text_kept) <= image->size &&
      uint64_t{addr} + TEXT_MAX <= image->used.size() &&
      uint64_t{addr} + TEXT_MAX <= image->data.size() &&
      write_whole_record(image, r, addr, static_cast<uint32_t>(r.text_kept)))
    return;
#endif
  write_record_checked(image, r, addr);
}
