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

#include "base/lkdiag.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"

void write_text_to_image() {
  MemoryMap* image = find_memory_map(0);
  if (!image) return;
  const RelocState& r = rloc_state;
  const uint32_t addr = r.text_address;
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
  static constexpr uint8_t MASKS[2 * TEXT_MAX] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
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
