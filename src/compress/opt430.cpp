// Code rewriting and branch fix-up.
//
// The selected repeats become created procedures: a copy of the first kept
// occurrence followed by a ret.  Every kept occurrence shrinks to a 4-byte
// call, the main code closes up, and the procedures follow it:
//
//   old text   | A | occ | B | occ | C |
//   new text   | A |call| B |call| C | P: occ ; ret |
//
// The new offset of every byte follows from the call sites alone
// (compute_new_offsets): each occurrence gives up all but the four bytes of
// its call.  The target map carries the new offset of every byte something
// branches to, and the main code is then copied in blocks between the
// occurrences, with each relative jump, call #imm and mov #imm,PC (the
// disassembly's list of fix-ups) re-aimed through that map.  Jumps only ever get
// shorter distances, because code between any two points of the main code
// only shrinks, so the 10-bit offsets never overflow.
//
// Two kinds of operands depend on where they run:
//  - PC-relative (symbolic) operands in moved main code: the operand keeps
//    addressing the same thing.  A target outside the text stays where it is;
//    one inside the text moves with the text.  (Bodies never hold them.)
//  - SP-relative operands in procedure bodies: inside a procedure the return
//    address lies on top of the stack, so an operand that reaches the
//    caller's frame needs 2 more.  An operand that addresses a slot the body
//    itself pushed earlier keeps its offset: with d pushes outstanding, the
//    offsets 0 .. 2d-1 are the body's own.
//
// The calls are written into the new text only, never into the image: the
// image changes only when the driver writes the finished text back, so an
// abort during the rewriting leaves it as it was.
#include "compress/opt430.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/ccrecords.h"
#include "compress/decode430.h"
#include "model/lkmodel.h"
#include "util/fault.h"
#include "util/pages.h"

Opt430State opt430_state;

void opt430_reset() {
  outfile_drop(opt430_state.log);
  opt430_state.log = nullptr;
  opt430_state = Opt430State{};
}

void opt430_start_run() { opt430_state.failed_lookups = 0; }

void opt430_open_log(FILE* log) {
  opt430_close_log();
  opt430_state.log = log;
}

void opt430_close_log() {
  FILE* log = opt430_state.log;
  opt430_state.log = nullptr;
  // Called from a destructor too: a failure is counted, not thrown.
  outfile_close_counted(log);
}

CodeRegion* build_miniprocs(CodeRegion* text, RepeatBlock* repeats) {
  uint32_t size = 0;
  for (const Repeat& r : repeats->records)
    if (r.count > 1) size += r.length + 2;
  // Not full: nothing counts references to the procedures or maps their
  // offsets, and their listing lines are never looked up.
  CodeRegion* P = coderegion_create(size, 0, nullptr, nullptr, false);
  uint32_t a = 0;
  for (Repeat& r : repeats->records) {
    if (r.count <= 1) continue;
    r.proc_offset = a;
    uint32_t j = 0;
    while (j < r.length) {
      uint32_t len = text->infos[r.first + j].len;
      if (len == 0 || j + len > r.length) break;
      std::copy_n(&text->infos[r.first + j], len, &P->infos[a]);
      std::memcpy(P->bytes + a, text->bytes + r.first + j, len);
      a += len;
      j += len;
    }
    if (j != r.length) consistency_failure("j == repeat->length", "optimize", __LINE__);
    write_word(P->bytes + a, WORD_RET);
    P->infos[a] = ByteInfo{};
    P->infos[a].len = 2;
    a += 2;
  }
  if (a != size) consistency_failure("pc == size", "optimize", __LINE__);
  return P;
}

CallSiteBlock* list_call_sites(RepeatBlock* repeats) {
  CallSiteBlock* block = new_record<CallSiteBlock>();
  for (const Repeat& r : repeats->records)
    if (r.count > 1)
      for (int32_t j = 0; j < r.count; ++j) block->sites.push_back({r.positions[j], r.length, r.proc_offset});
  repeats->records.clear();
  repeats->records.shrink_to_fit();
  std::sort(block->sites.begin(), block->sites.end(),
            [](const CallSite& a, const CallSite& b) { return a.position < b.position; });
  return block;
}

// Every byte before an occurrence keeps its place less what the occurrences
// before it gave up; the bytes inside an occurrence after its first go to
// what follows its call, like the bytes inside the call.  So the offsets are
// runs of old offset minus a shift that grows at each call site, and no walk
// over the instructions is needed to find them.
uint32_t compute_new_offsets(CodeRegion* text, const CallSiteBlock* sites, TargetMap* map) {
  uint32_t* const newoff = text->newoff.data();
  const uint32_t size = text->size;
  // Every offset is written below, and the table is still fresh memory.
  populate_pages(newoff, size * sizeof(uint32_t));
  uint32_t i = 0, shift = 0;
  // Copies of the bounds: a store into the offsets could otherwise change
  // them, and the loops would load them again for every byte.
  // The runs are most of the text; four offsets a step where the machine
  // has the vectors for it.
  auto fill_moved = [newoff](uint32_t from, uint32_t to, uint32_t by) {
    uint32_t k = from;
#if defined(__SSE2__)
    __m128i v = _mm_setr_epi32(static_cast<int>(k - by), static_cast<int>(k + 1 - by),
                               static_cast<int>(k + 2 - by), static_cast<int>(k + 3 - by));
    const __m128i four = _mm_set1_epi32(4);
    for (; k + 4 <= to; k += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(newoff + k), v);
      v = _mm_add_epi32(v, four);
    }
#endif
    for (; k < to; ++k) newoff[k] = k - by;
  };
  for (const CallSite& s : sites->sites) {
    const uint32_t pos = s.position, end = s.position + s.length;
    LK_CHECK(pos >= i && s.length >= CALL_SIZE && end <= size, "opt430");
    fill_moved(i, pos + 1, shift);
    std::fill(newoff + pos + 1, newoff + end, pos + CALL_SIZE - shift);
    shift += s.length - CALL_SIZE;
    i = end;
  }
  fill_moved(i, size, shift);
  for (TargetPair& p : map->pairs) p.new_off = newoff[p.old_off];
  return size - shift;
}

CodeRegion* place_calls(CodeRegion* text, CodeRegion* P, CallSiteBlock* sites, TargetMap* map) {
  for (const CallSite& s : sites->sites) {
    if (opt430_state.log) {
      std::fprintf(opt430_state.log, "PC %#x length %d bytes\n", static_cast<unsigned>(s.position),
                   static_cast<int>(s.length));
      for (uint32_t o = 0; o < s.length;) {
        uint32_t at = s.position + o;
        std::fprintf(opt430_state.log, "  %s\n", text->lines.empty() ? "" : text->lines[at].c_str());
        o += text->infos[at].len ? text->infos[at].len : 1;
      }
    }
    for (uint32_t b = 0; b < CALL_SIZE; ++b) text->infos[s.position + b] = ByteInfo{};
    text->infos[s.position].flags = BI_CALL_SITE;
    text->infos[s.position].len = CALL_SIZE;
    for (uint32_t b = 1; b < CALL_SIZE; ++b) text->infos[s.position + b].attrs = BI_CONT;
    for (uint32_t b = CALL_SIZE; b < s.length; ++b) {
      text->infos[s.position + b].flags |= BI_DELETED;
      text->infos[s.position + b].len = 1;
    }
  }
  uint32_t main_size = compute_new_offsets(text, sites, map);
  P->start_pc = main_size;

  // Not full: the offsets and reference counts that matter are the old
  // text's; the new text's would be written and never read.  Its records
  // only serve the second listing.
  return coderegion_create_output(main_size + P->size, text->start_pc, model_state.settings.diag_level > 0);
}

bool target_map_find(const TargetMap* map, uint32_t old_offset, uint32_t* new_offset) {
  if (!map->bits.empty()) {
    const uint32_t w = old_offset / 64, b = old_offset % 64;
    if (w >= map->bits.size() || !((map->bits[w] >> b) & 1)) return false;
    const uint32_t k = map->before[w] + static_cast<uint32_t>(std::popcount(map->bits[w] & ((uint64_t{1} << b) - 1)));
    *new_offset = map->pairs[k].new_off;
    return true;
  }
  auto it = std::lower_bound(map->pairs.begin(), map->pairs.end(), old_offset,
                             [](const TargetPair& p, uint32_t o) { return p.old_off < o; });
  if (it == map->pairs.end() || it->old_off != old_offset) return false;
  *new_offset = it->new_off;
  return true;
}

uint32_t lookup_new_offset(uint32_t old_offset, TargetMap* map) {
  uint32_t r = 0;
  if (target_map_find(map, old_offset, &r)) return r;
  std::fprintf(stderr, "Internal Error - no target at %#x.\n", static_cast<unsigned>(old_offset));
  if (model_state.settings.diag_level == 0) throw CompressorAbort{};
  opt430_state.failed_lookups++;
  return 0;
}

namespace {

// The new value of a PC-relative extension word at ext_offset of the
// instruction that moved from old offset i to new offset newi.
uint16_t moved_pcrel(const CodeRegion* text, uint32_t i, uint32_t newi, unsigned ext_offset,
                     uint16_t ext) {
  uint32_t target = (text->start_pc + i + ext_offset + ext) & 0xFFFF;
  if (target >= text->start_pc && target - text->start_pc < text->size)
    target = text->start_pc + text->newoff[target - text->start_pc];
  return static_cast<uint16_t>(target - (text->start_pc + newi + ext_offset));
}

// SP offsets of a body: +2 for whatever lies beyond the body's own pushes.
uint16_t body_sp_offset(uint16_t ext, int depth) {
  if (fault_injected("body-sp-offset")) return ext;
  int16_t off = static_cast<int16_t>(ext);
  return off >= 2 * depth ? static_cast<uint16_t>(ext + 2) : ext;
}

// lookup_new_offset for the rewriting, once compute_new_offsets has given
// the map the text's new offsets: a target's pair holds its byte's new
// offset, so a bit test is all that is left to do.  Misses and maps
// without bits take the general way, with its report.
uint32_t new_target_offset(const CodeRegion* text, uint32_t t, TargetMap* map) {
  const uint32_t w = t / 64;
  if (w < map->bits.size() && ((map->bits[w] >> (t % 64)) & 1)) return text->newoff[t];
  return lookup_new_offset(t, map);
}

}  // namespace

CodeRegion* rewrite_text(CodeRegion* text, CodeRegion* P, CallSiteBlock* sites, TargetMap* map) {
  CodeRegion* C = place_calls(text, P, sites, map);
  const uint32_t start = text->start_pc;
  const bool diag = model_state.settings.diag_level > 0;
  // The main code moves in blocks: everything from the end of one
  // occurrence to the end of the next one's call, the call included.
  uint32_t i = 0, newi = 0;
  auto move_to = [&](uint32_t end) {
    LK_CHECK(end >= i && newi + (end - i) <= C->size, "opt430");
    std::memcpy(C->bytes + newi, text->bytes + i, end - i);
    newi += end - i;
  };
  // Each call goes straight into the new text: the old text, a view of the
  // image, keeps the old code until the finished text is written back.
  for (const CallSite& s : sites->sites) {
    move_to(s.position + CALL_SIZE);
    write_word(C->bytes + newi - CALL_SIZE, WORD_CALL_IMM);
    write_word(C->bytes + newi - CALL_SIZE + 2, static_cast<uint16_t>(start + P->start_pc + s.proc_offset));
    i = s.position + s.length;
  }
  move_to(text->size);
  // Then the operands that depend on where the code lies, each written over
  // its moved copy.  The first instruction of an occurrence became the call
  // (its records were cleared); the others of it are deleted.
  for (const uint32_t f : text->fixups) {
    const ByteInfo& x = text->infos[f];
    if (x.flags & BI_DELETED) continue;
    const uint32_t len = x.len;
    const uint32_t at = text->newoff[f];
    const uint8_t* src = text->bytes + f;
    uint8_t* dst = C->bytes + at;
    const uint32_t t = static_cast<uint32_t>(text->targets[f]);
    if ((x.flags & BI_CALL) && len >= 4) {
      write_word(dst, WORD_CALL_IMM);
      write_word(dst + 2, static_cast<uint16_t>(start + new_target_offset(text, t, map)));
    } else if ((x.flags & BI_BRANCH) && len >= 4) {
      write_word(dst, WORD_BR_IMM);
      write_word(dst + 2, static_cast<uint16_t>(start + new_target_offset(text, t, map)));
    } else if (x.flags & BI_JUMP) {
      int failed_before = opt430_state.failed_lookups;
      uint32_t c = new_target_offset(text, t, map);
      if (diag && c == 0)
        std::fprintf(stderr, "%X OLD PC %X NEW PC %X looking for %X END %X\n", static_cast<unsigned>(f),
                     static_cast<unsigned>(f + start), static_cast<unsigned>(at + start),
                     static_cast<unsigned>(t + start), static_cast<unsigned>(text->size + start));
      // A failed lookup is already reported; the run is dropped after
      // its listings, so there is no inconsistency to stop for.
      if (opt430_state.failed_lookups == failed_before && t != 0 && c == 0)
        consistency_failure("target == 0 || new_target", "opt430", __LINE__);
      uint16_t w = read_word(src);
      write_word(dst, static_cast<uint16_t>((w & 0xFC00) | (((c - at - 2) >> 1) & 0x3FF)));
    }
    if (x.pcrel_ext1 && len >= 4) write_word(dst + 2, moved_pcrel(text, f, at, 2, read_word(src + 2)));
    if (x.pcrel_ext2 && len >= 6) write_word(dst + 4, moved_pcrel(text, f, at, 4, read_word(src + 4)));
  }
  // The second listing's marks.
  if (!C->infos.empty())
    for (uint32_t k = 0; k < text->size;) {
      const ByteInfo& x = text->infos[k];
      LK_CHECK(x.len != 0, "opt430");
      if (!(x.flags & BI_DELETED)) {
        if (x.attrs & BI_PINNED) C->infos[text->newoff[k]].attrs |= BI_PINNED;
        if (x.flags & BI_CALL_SITE) C->infos[text->newoff[k]].flags |= BI_CALL_SITE;
      }
      k += x.len;
    }
  if (newi != P->start_pc) consistency_failure("newi == miniprocs->start_pc", "optimize", __LINE__);

  uint8_t* dst = C->bytes + newi;
  const uint8_t* src = P->bytes;
  int depth = 0;
  for (uint32_t j = 0; j < P->size;) {
    const ByteInfo& x = P->infos[j];
    const uint32_t len = x.len;
    LK_CHECK(len != 0 && j + len <= P->size, "opt430");
    std::memcpy(dst, src, len);
    if (x.sp_ext1 && len >= 4) write_word(dst + 2, body_sp_offset(read_word(src + 2), depth));
    if (x.sp_ext2 && len >= 6) write_word(dst + 4, body_sp_offset(read_word(src + 4), depth));
    if (x.attrs & BI_POP)
      --depth;
    else if (x.attrs & BI_PUSH)
      ++depth;
    dst += len;
    src += len;
    j += len;
  }
  return C;
}

uint32_t map_text_address_in(const CodeRegion* text, const CodeRegion* compressed, uint32_t main_size,
                             const TargetMap* map, uint32_t address) {
  const uint32_t start = text->start_pc;
  if (address == 0xFFFFFFFFu) return compressed->start_pc + compressed->size;
  if (address < start || address > start + text->size) {
    std::fprintf(stderr, "Internal Error - lookup target out of range.\n");
    throw CompressorAbort{};
  }
  uint32_t o = address - start;
  uint32_t r = 0;
  if (o < text->size && target_map_find(map, o, &r)) return start + r;
  while (o < text->size && ((text->infos[o].flags & (BI_DELETED | BI_CALL_SITE)) ||
                            (text->infos[o].attrs & BI_CONT)))
    ++o;
  // The old end, or a scan that ran off it, is the end of the main code.
  if (o >= text->size) return start + main_size;
  return start + text->newoff[o];
}
