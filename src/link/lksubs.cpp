// Writing a relocated text record into the image.
//
// The kept values of the record buffer go to consecutive addresses from the
// record's full address on; values dropped by a byte relocation take no
// place, so the bytes behind them close up.  Inside the flash range a byte
// that is already in use and gets a different value means that two pieces of
// the program claim one address: that is reported, and the last write wins.
#include "link/lksubs.h"

#include <cstdio>

#include "base/lkdiag.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"

void write_text_to_image() {
  MemoryMap* image = find_memory_map(0);
  if (!image) return;
  const RelocState& r = rloc_state;
  uint32_t addr = r.text_address;
  uint64_t kept = 0;
  for (int k = 2; k < r.rtcnt; ++k) kept += r.text_keep[k];
  // relocate_text refuses records beyond the image with a counted error;
  // arriving here with one is a fault of the linker itself.
  if (uint64_t{addr} + kept > image->size) {
    std::fprintf(stderr, "addr %#x rtcnt %d MAX %#X\n", addr, r.rtcnt, image->size);
    consistency_failure("addr+(rtcnt-2) < image->size", "lksubs", __LINE__);
  }
  uint32_t p = addr;
  for (int k = 2; k < r.rtcnt; ++k) {
    if (!r.text_keep[k]) continue;
    uint8_t byte = static_cast<uint8_t>(r.text_value[k] & 0xff);
    if (p >= area_state.flash_start && p <= area_state.flash_end && image->used[p] &&
        image->data[p] != byte)
      link_error("Code address %#x already contains a value", p);
    image->data[p] = byte;
    image->used[p] = 1;
    ++p;
  }
}
