// The Code Compressor's driver and its search for repeated code.
//
// A run cuts three views out of the image: the sixteen interrupt vectors at
// 0xFFE0, the function-literal table (addresses of functions whose address is
// taken) and the text.  Everything that points into the text is marked first
// (vectors, literals, then every call, branch and jump the disassembly finds),
// `$cb$` .. `$ce$` blocks are pinned, and the text is listed.
//
// The search treats the text as a string of bytes and walks its suffix tree
// (in the tree's own order, derived from a suffix array: repeattree.h).
// Every internal node whose string is 7 to 255 bytes long and has two or
// more suffixes below it is a candidate: a sequence that occurs at least
// twice.
// Candidates are ranked by count x length (the bytes they cover), and from
// the top down each occurrence is accepted when it is a self-contained run of
// whole instructions that can become the body of a called procedure
// (occurrence_ok) and does not overlap anything accepted before (a bitmap of
// the claimed bytes).
//
//     text   ...|mov #5,R12; add R12,R13; mov R13,&x|...|mov #5,R12; ...|
//                `----------- occurrence 1 ----------'   `- occurrence 2 -
//     becomes ...|call #P|...|call #P|... P: mov #5,R12; add R12,R13; mov R13,&x; ret
//
// What a body may hold decides whether the compressed program still behaves
// the same, so occurrence_ok refuses whenever an instruction's meaning could
// change when it runs one call deeper at another address: jumps that leave
// the body or whose target is reached from elsewhere, targets inside the body,
// pinned code, returns, branches, calls of any form, other writes and reads of
// PC, unbalanced pushes and pops, holes and words that are no instructions.
//
// Nothing outside the compressor's own records changes before the rewriting;
// from there on every change to the image and the symbols is remembered so
// that an abort at any later stage puts them all back.
#include "compress/optimize.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/codeaddr.h"
#include "compress/decode430.h"
#include "compress/opt430.h"
#include "compress/optmax.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "util/fault.h"
#include "util/pages.h"
#include "util/repeattree.h"
#include "util/suffixtree.h"

CompressorState compressor_state;

namespace {

constexpr uint32_t VECTOR_START = 0xFFE0;
constexpr uint32_t VECTOR_SIZE = 32;
constexpr int32_t END_SYMBOL = 0x10000;  // no byte equals it: every suffix ends at a leaf

bool inside(const CodeRegion* r, uint32_t t) { return r->start_pc <= t && t <= r->start_pc + r->size; }

void mark_target(CodeRegion* r, uint32_t t) {
  uint32_t off = t - r->start_pc;
  if (off >= r->size) return;  // the end address has no byte to mark
  r->infos[off].flags |= BI_TARGET;
  if (!r->refs.empty() && r->refs[off] != 0xFFFF) r->refs[off]++;
}

// Undo every change the run made to the image and the symbols.
void compressor_rollback() {
  CompressorState& st = compressor_state;
  if (!st.image_touched || !st.regions) return;
  CompressorRegions* rg = st.regions;
  if (!st.saved_vectors.empty())
    std::memcpy(rg->vectors->bytes, st.saved_vectors.data(), st.saved_vectors.size());
  if (!st.saved_func_lit.empty())
    std::memcpy(rg->func_lit->bytes, st.saved_func_lit.data(), st.saved_func_lit.size());
  if (MemoryMap* m = find_memory_map(0); m && !st.saved_text_data.empty()) {
    std::memcpy(&m->data[rg->text->start_pc], st.saved_text_data.data(), st.saved_text_data.size());
    std::memcpy(&m->used[rg->text->start_pc], st.saved_text_used.data(), st.saved_text_used.size());
  }
  for (auto& [sym, old] : st.moved_symbols) sym_set_moved(sym, old);
  st.moved_symbols.clear();
  if (MemoryMap* m = find_memory_map(0))
    for (auto it = st.saved_code_address_bytes.rbegin(); it != st.saved_code_address_bytes.rend(); ++it)
      m->data[it->first] = it->second;
  st.saved_code_address_bytes.clear();
  rg->compressed = nullptr;
  st.image_touched = false;
}

[[noreturn]] void abort_run() {
  compressor_rollback();
  throw CompressorAbort{};
}

// Closes the occurrence log on every way out of a run.
struct LogGuard {
  ~LogGuard() { opt430_close_log(); }
};

bool region_fits(const MemoryMap* m, const char* what, uint32_t start, uint32_t size) {
  if (static_cast<uint64_t>(start) + size <= m->data.size()) return true;
  link_warning(
               "warning: the %s region %#x..%#x lies outside the image; the Code Compressor is "
               "not run.\n",
               what, static_cast<unsigned>(start), static_cast<unsigned>(start + size));
  return false;
}

bool overlaps(uint32_t a, uint32_t an, uint32_t b, uint32_t bn) {
  return an && bn && a < b + bn && b < a + an;
}

// ---------------------------------------------------------------------------
// The repeat search.

struct Search {
  CodeRegion* text = nullptr;
  std::vector<int32_t> symbols;  // the text as the suffix tree takes it, for the listings
  RepeatTree walk;
  std::vector<uint32_t> scratch;
  ByteMarks marks;  // see mark_special_bytes
  // Whether the marks alone may answer for occurrence_ok (body_fits): not
  // when a fault switch takes one of its checks away.
  bool marks_answer = true;
  std::vector<Repeat> found;  // the candidates, in the order of the walk
};

// A byte that straight-line code without stack changes does not have: a
// target, a jump, push or pop, anything pinned, unused or hazardous.
bool special_byte(const ByteInfo& x) {
  return (x.flags & (BI_TARGET | BI_JUMP | BI_RETURN | BI_BRANCH | BI_CALL)) ||
         (x.attrs & (BI_PINNED | BI_UNUSED | BI_PUSH | BI_POP)) || x.hazards;
}

}  // namespace

std::vector<uint32_t> count_special_bytes(const CodeRegion* text) {
  const std::vector<ByteInfo>& infos = text->infos;
  std::vector<uint32_t> before(infos.size() + 1, 0);
  for (size_t b = 0; b < infos.size(); ++b) before[b + 1] = before[b] + special_byte(infos[b]);
  return before;
}

// The common case of occurrence_ok in one step: whole instructions of plain
// straight-line code (the first may be a target).  occurrence_ok would walk
// every instruction and byte of it to say yes, once per occurrence of every
// candidate, which on long runs of the same instructions is most of the time
// of a search.  Whatever this does not answer goes to occurrence_ok.
// The test itself; `special_inside(first, last)` says whether a byte after the
// first one is special, which the two forms of the marks answer each their
// own way (a running count, a bitmap).  Forced inline into the search's loop
// over occurrences: a call for each of them cost a fifth of the test.
template <class SpecialInside>
[[gnu::always_inline]] static inline bool plain_span(const CodeRegion* text, uint32_t first, uint32_t last,
                                                     SpecialInside special_inside) {
  const std::vector<ByteInfo>& infos = text->infos;
  if (first % 2 != 0 || last % 2 != 1 || last >= infos.size()) return false;
  ByteInfo f = infos[first];
  f.flags &= static_cast<uint8_t>(~BI_TARGET);  // the call takes a target's place
  if ((f.attrs & BI_CONT) || special_byte(f)) return false;
  if (special_inside(first, last)) return false;
  uint32_t k = last;
  while (k > first && (infos[k].attrs & BI_CONT)) --k;
  return infos[k].len == last - k + 1;
}

bool plain_occurrence(const CodeRegion* text, const std::vector<uint32_t>& special_before, uint32_t first,
                      uint32_t last) {
  return plain_span(text, first, last, [&](uint32_t a, uint32_t b) {
    return special_before[b + 1] - special_before[a + 1] != 0;
  });
}

namespace {

// Whether any bit of [a, b] is set (a <= b, both inside the bitmap).  It
// runs for nearly every occurrence the search looks at: one masked word
// and at most four more for a body of up to 255 bytes.
inline bool any_bit(const uint64_t* bits, uint32_t a, uint32_t b) {
  const uint32_t wb = b / 64;
  uint32_t w = a / 64;
  uint64_t acc = bits[w] & (~uint64_t{0} << (a % 64));
  while (w < wb) {
    if (acc) return true;
    acc = bits[++w];
  }
  return (acc & (~uint64_t{0} >> (63 - b % 64))) != 0;
}

}  // namespace

ByteMarks mark_special_bytes(const CodeRegion* text) {
  const std::vector<ByteInfo>& infos = text->infos;
  ByteMarks m;
  m.special.assign(infos.size() / 64 + 1, 0);
  m.refused.assign(infos.size() / 64 + 1, 0);
  // What occurrence_ok lets a fault injection through must not be refused here.
  uint8_t start_flags = BI_RETURN | BI_BRANCH | BI_CALL;
  if (fault_injected("body-returns")) start_flags &= static_cast<uint8_t>(~BI_RETURN);
  uint8_t start_hazards = 0xFF;
  if (fault_injected("body-calls")) start_hazards &= static_cast<uint8_t>(~BH_CALL);
  // Every byte of a stretch is checked for the refused marks.  An
  // instruction start (a byte not inside an instruction) is on the walk of
  // any stretch that starts at an instruction and holds it; one that starts
  // elsewhere is refused anyway.  The start marks need no test for being a
  // start: the decoder sets the flags and hazards they ask for on an
  // instruction's first byte only (the one hazard that lands on any byte,
  // a PC-relative reference, is refused on every byte anyway).
  //
  // A record is tested as one word (byteinfo_word), without a branch per byte:
  // branching per byte made this cost more than the occurrence checks it
  // saves.
  ByteInfo special_mask{}, any_mask{}, start_mask{};
  special_mask.flags = BI_TARGET | BI_JUMP | BI_RETURN | BI_BRANCH | BI_CALL;
  special_mask.attrs = BI_PINNED | BI_UNUSED | BI_PUSH | BI_POP;
  special_mask.hazards = 0xFF;
  any_mask.attrs = BI_PINNED | BI_UNUSED;
  any_mask.hazards = BH_DATA_REF;
  start_mask.flags = start_flags;
  start_mask.hazards = start_hazards;
  const uint32_t sm = byteinfo_word(special_mask), rm = byteinfo_word(any_mask) | byteinfo_word(start_mask);
  byteinfo_mask_bits(infos.data(), infos.size(), sm, m.special.data(), rm, m.refused.data());
  return m;
}

// Forced inline into the search's loop over occurrences, like
// refused_occurrence.
[[gnu::always_inline]] static inline bool plain_at(const CodeRegion* text, const ByteMarks& marks, uint32_t first,
                                                   uint32_t last) {
  return plain_span(text, first, last,
                    [&](uint32_t a, uint32_t b) { return any_bit(marks.special.data(), a + 1, b); });
}

[[gnu::always_inline]] static inline bool refused_at(const ByteMarks& marks, uint32_t first, uint32_t last) {
  return first <= last && last / 64 < marks.refused.size() && any_bit(marks.refused.data(), first, last);
}

bool plain_occurrence(const CodeRegion* text, const ByteMarks& marks, uint32_t first, uint32_t last) {
  return plain_at(text, marks, first, last);
}

bool refused_occurrence(const ByteMarks& marks, uint32_t first, uint32_t last) {
  return refused_at(marks, first, last);
}

namespace {

// occurrence_ok's answer for a stretch the search looks at, from the marks
// and the few records they point to: 1, 0, or -1 where the records are not
// as the decoder leaves them (a private target without its mark) and only
// occurrence_ok can tell what to do.  The caller has checked that the
// stretch starts and ends at instruction boundaries.
//
// Of the bytes occurrence_ok looks at, only the special ones (see
// mark_special_bytes) can refuse once the refused marks are clear: targets,
// jumps, pushes and pops.  So instead of a walk over every instruction the
// test visits the special bits of the stretch, most often none or one:
//  - a jump needs a private target, one inside the stretch that nothing
//    else references (occurrence_ok hides it, at most MAX_HIDDEN_TARGETS);
//  - a target after the first byte must be one of those hidden;
//  - pushes and pops must balance and never pop what the body did not push.
[[gnu::always_inline]] inline int body_fits(const CodeRegion* text, const ByteMarks& marks, uint32_t first,
                                             uint32_t last) {
  const ByteInfo* infos = text->infos.data();
  if (any_bit(marks.refused.data(), first, last)) return 0;
  // occurrence_ok's test that the last instruction ends with the stretch
  // holds here: the byte after the stretch is no instruction's inside, so
  // the instruction that holds the last byte ends there.
  uint32_t hidden[MAX_HIDDEN_TARGETS], seen[MAX_HIDDEN_TARGETS];
  unsigned nhidden = 0, nseen = 0;
  int depth = 0;
  const uint64_t* special = marks.special.data();
  const uint32_t wa = first / 64, wb = last / 64;
  for (uint32_t w = wa; w <= wb; ++w) {
    uint64_t bits = special[w];
    if (w == wa) bits &= ~uint64_t{0} << (first % 64);
    if (w == wb) bits &= ~uint64_t{0} >> (63 - last % 64);
    for (; bits; bits &= bits - 1) {
      const uint32_t b = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
      const ByteInfo& x = infos[b];
      if (b != first && (x.flags & BI_TARGET)) {
        if (nseen == MAX_HIDDEN_TARGETS) return 0;  // more than can be hidden
        seen[nseen++] = b;
      }
      if (x.attrs & BI_CONT) continue;  // only a target lies inside an instruction
      if (x.flags & BI_JUMP) {
        const uint32_t t = static_cast<uint32_t>(text->targets[b]);
        if (t < first || t > last || text->refs[t] != 1 || nhidden == MAX_HIDDEN_TARGETS) return 0;
        if (!(infos[t].flags & BI_TARGET)) return -1;
        hidden[nhidden++] = t;
      }
      if (x.attrs & BI_POP) {
        if (--depth < 0) return 0;
      } else if (x.attrs & BI_PUSH) {
        ++depth;
      }
    }
  }
  if (depth != 0) return 0;
  for (unsigned i = 0; i < nseen; ++i)
    if (std::find(hidden, hidden + nhidden, seen[i]) == hidden + nhidden) return 0;
  return 1;
}

}  // namespace

int marked_occurrence_ok(const CodeRegion* text, const ByteMarks& marks, uint32_t first, uint32_t last) {
  return body_fits(text, marks, first, last);
}

namespace {

// Forced inline into the search's loop over occurrences, like the tests it
// makes: a call for each of them cost as much as the tests.
[[gnu::always_inline]] inline bool occurrence_fits(const Search& s, uint32_t p, uint32_t last) {
  if (s.marks_answer) {
    const int fits = body_fits(s.text, s.marks, p, last);
    if (fits >= 0) return fits == 1;
    return occurrence_ok(s.text, p, last) == 1;
  }
  // Most stretches plain_occurrence leaves hold a call, a return or a pin
  // somewhere: the bits say no for them without occurrence_ok's walks.
  return plain_at(s.text, s.marks, p, last) || (!refused_at(s.marks, p, last) && occurrence_ok(s.text, p, last) == 1);
}

// occurrence_ok is applied here, while the candidates are collected: its
// answer does not depend on what has been selected, so checking each
// occurrence once now is the same as checking it when its repeat's turn
// comes.  A candidate none of whose occurrences can be a body would claim
// nothing and is left out at once; that keeps most candidates (odd starts,
// starts inside instructions) out of the sort.
//
// A body is whole instructions, so it starts at an even offset and has an
// even length: both checks refuse anything else before looking at a byte,
// which lets half the nodes (odd lengths) and half the positions (odd
// starts) go without calling them.
//
// The positions are taken in the order that bringing the smallest one to
// the front by exchanges leaves them in (for i from 1 on, p[i] and p[0]
// change places when p[i] is smaller): p[0] ends as the smallest, and each
// place where an exchange happened holds the smallest of the positions
// before it.  That order is made on the way here, without a copy of the
// run: the selection claims bytes in this order, so it decides which
// overlapping occurrences are kept.  (Each string is one node, so a
// candidate's smallest position and its length tell it apart from all
// others.)
void record_repeat(Search& s, std::span<const uint32_t> leaves, size_t lo, uint32_t length,
                   uint32_t count) {
  if (length % 2 != 0) return;
  std::vector<uint32_t>& kept = s.scratch;  // from index 1; index 0 for the smallest
  if (kept.size() < count + 1) kept.resize(count + 1);
  const std::vector<ByteInfo>& infos = s.text->infos;
  const uint32_t size = s.text->size;
  auto fits = [&](uint32_t p) __attribute__((always_inline)) {
    if (p % 2 != 0) return false;
    const uint32_t last = p + length - 1;
    // A stretch that starts or ends inside an instruction is most of what
    // would reach the tests below; two bytes tell it here.  (The bytes
    // inside an instruction follow its start, so the one after the stretch
    // is inside the instruction that holds the stretch's last byte, if any.)
    if (last >= size || (infos[p].attrs & BI_CONT) || (last + 1 < size && (infos[last + 1].attrs & BI_CONT)))
      return false;
    return occurrence_fits(s, p, last);
  };
  const uint32_t* run = leaves.data() + lo;
  uint32_t smallest = run[0], n = 1;
  for (uint32_t j = 1; j < count; ++j) {
    uint32_t p = run[j];
    if (p < smallest) std::swap(p, smallest);
    if (fits(p)) kept[n++] = p;
  }
  const bool smallest_fits = fits(smallest);
  if (!smallest_fits && n == 1) return;
  kept[0] = smallest;
  const uint32_t from = smallest_fits ? 0 : 1;
  Repeat& r = s.found.emplace_back();
  r.first = smallest;
  r.length = length;
  r.positions.assign(kept.begin() + from, kept.begin() + n);
  r.count = static_cast<int32_t>(r.positions.size());
  r.benefit = count * length;
}

// Every node of the suffix tree that spells 7 to 255 bytes is recorded (it
// has two or more leaves below it).  The tree's walk (repeattree.h) lists
// the leaves in the order a depth-first walk meets them, children in the
// tree's enumeration order, so the suffixes below a node are one run of that
// list; the order of a repeat's positions is the order of that run.
void collect_repeats(Search& s) {
  // Odd lengths are refused by record_repeat at once; half the nodes go
  // without the call.
  for (const RtNode& v : s.walk.nodes)
    if (MIN_REPEAT < v.depth && v.depth < MAX_REPEAT && v.depth % 2 == 0)
      record_repeat(s, s.walk.leaves, v.leaf_lo, v.depth, v.count);
}

// Brings the smallest position to the front; the others keep the order the
// exchanges leave them in.
void smallest_first(std::vector<uint32_t>& p, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i)
    if (p[i] < p[0]) std::swap(p[0], p[i]);
}

// Sets the bits [a, b] (a <= b, both inside the bitmap).
inline void set_bits(uint64_t* bits, uint32_t a, uint32_t b) {
  const uint32_t wa = a / 64, wb = b / 64;
  const uint64_t lo = ~uint64_t{0} << (a % 64), hi = ~uint64_t{0} >> (63 - b % 64);
  if (wa == wb) {
    bits[wa] |= lo & hi;
    return;
  }
  bits[wa] |= lo;
  for (uint32_t w = wa + 1; w < wb; ++w) bits[w] = ~uint64_t{0};
  bits[wb] |= hi;
}

RepeatBlock* select_repeats(std::vector<Repeat>&& found) {
  if (found.empty()) return nullptr;
  RepeatBlock* block = new_record<RepeatBlock>();
  block->records = std::move(found);

  // Equal benefits are ordered by first offset, then length: no two
  // candidates have both alike, so the order is one whatever the sort does
  // with equal elements.
  // The three keys make one number (a length is below 256, an offset below
  // 2^24 in any image), sorted with the record's index; the records, each
  // with its own list of positions, are moved once into that order.
  std::vector<std::pair<uint64_t, uint32_t>> order(block->records.size());
  for (uint32_t k = 0; k < order.size(); ++k) {
    const Repeat& r = block->records[k];
    if (r.first >= (1u << 24) || r.length >= 256) consistency_failure("repeat key", "optimize", __LINE__);
    order[k] = {uint64_t{~r.benefit} << 32 | uint64_t{r.first} << 8 | r.length, k};
  }
  std::sort(order.begin(), order.end());
  std::vector<Repeat> sorted;
  sorted.reserve(order.size());
  for (const auto& [key, k] : order) sorted.push_back(std::move(block->records[k]));
  block->records = std::move(sorted);

  // The claimed bytes, one bit each: a text offset is at most 16 bits, so
  // the map is a few KiB and a test or claim touches a word or a few, where
  // a sorted set of ranges searched and shifted its arrays on every claim.
  uint32_t limit = 0;
  for (const Repeat& r : block->records)
    for (uint32_t p : r.positions) limit = std::max(limit, p + r.length);
  std::vector<uint64_t> claimed(limit / 64 + 1, 0);
  bool any = false;
  for (Repeat& r : block->records) {
    // The positions passed occurrence_ok when they were collected; those
    // that overlap a claimed stretch are dropped, the others keep their order.
    uint32_t kept = 0;
    for (uint32_t j = 0; j < static_cast<uint32_t>(r.count); ++j) {
      const uint32_t p = r.positions[j], last = p + r.length - 1;
      if (any_bit(claimed.data(), p, last)) continue;
      set_bits(claimed.data(), p, last);
      r.positions[kept++] = p;
    }
    r.count = static_cast<int32_t>(kept);
    r.positions.resize(kept);
    if (kept > 0) {
      smallest_first(r.positions, kept);
      r.first = r.positions[0];
    }
    if (r.count > 1) any = true;
  }
  return any ? block : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

void compressor_reset() {
  compressor_state = CompressorState{};
  opt430_reset();
  optmax_reset();
}

CompressorRegions* compressor_regions() {
  uint32_t fls = 0, fle = 0, ts = 0, te = 0;
  if (!sym_find_value("__func_lit_start", &fls) || !sym_find_value("__func_lit_end", &fle) ||
      !sym_find_value("__text_start", &ts) || !sym_find_value("__text_end", &te))
    return nullptr;
  MemoryMap* m = find_memory_map(0);
  if (!m) return nullptr;
  // Inverted bounds would make a region of nearly 4 GiB; there is nothing
  // sensible to compress, so the link goes on without the compressor.
  if (te < ts || fle < fls) {
    bool text = te < ts;
    link_warning(
                 "warning: %s (%#x) lies below %s (%#x); the Code Compressor is not run.\n",
                 text ? "__text_end" : "__func_lit_end", static_cast<unsigned>(text ? te : fle),
                 text ? "__text_start" : "__func_lit_start", static_cast<unsigned>(text ? ts : fls));
    return nullptr;
  }
  if (!region_fits(m, "vector", VECTOR_START, VECTOR_SIZE) ||
      !region_fits(m, "function literal", fls, fle - fls) || !region_fits(m, "text", ts, te - ts))
    return nullptr;
  // The compressed text is written over the old range and the vector and
  // literal words are rewritten in place: overlapping regions would see each
  // other's changes.
  if (overlaps(ts, te - ts, VECTOR_START, VECTOR_SIZE) || overlaps(ts, te - ts, fls, fle - fls)) {
    link_warning(
                 "warning: the text region %#x..%#x overlaps the %s; the Code Compressor is not "
                 "run.\n",
                 static_cast<unsigned>(ts), static_cast<unsigned>(te),
                 overlaps(ts, te - ts, VECTOR_START, VECTOR_SIZE) ? "interrupt vectors"
                                                                   : "function literals");
    return nullptr;
  }
  auto view = [m](uint32_t start, uint32_t size, bool full) {
    return coderegion_create(size, start, &m->data[start], &m->used[start], full,
                             static_cast<uint32_t>(m->data.size() - start));
  };
  CompressorRegions* rg = new_record<CompressorRegions>();
  rg->vectors = view(VECTOR_START, VECTOR_SIZE, true);
  rg->func_lit = view(fls, fle - fls, false);
  rg->text = view(ts, te - ts, true);
  compressor_state.regions = rg;
  return rg;
}

uint32_t compressor_text_size(const CompressorRegions* rg) { return rg && rg->text ? rg->text->size : 0; }

void mark_vector_targets(CodeRegion* V, CodeRegion* L, CodeRegion* R) {
  for (uint32_t v = 0; v + 1 < V->size; v += 2) {
    ByteInfo& info = V->infos[v];
    if (info.attrs & (BI_UNUSED | BI_REPORTED)) continue;
    uint32_t t = read_word(V->bytes + v);
    if (inside(R, t)) {
      mark_target(R, t);
      continue;
    }
    std::fprintf(stderr,
                 "Warning - interrupt vector target outside of the text area.\n"
                 "  If this is intentional, please ignore this message.\n"
                 "  Otherwise, this may indicate an internal error.\n");
    contact_line();
    std::fprintf(stderr, "    vector %d start %#x size %d target %#x start %#x size %d\n",
                 static_cast<int>(v), static_cast<unsigned>(V->start_pc), static_cast<int>(V->size),
                 static_cast<unsigned>(t), static_cast<unsigned>(R->start_pc),
                 static_cast<int>(R->size));
    info.attrs |= BI_REPORTED;
  }
  // A trailing odd byte of the literal table holds no address.
  for (uint32_t i = 0; i + 1 < L->size; i += 2) {
    uint32_t t = read_word(L->bytes + i);
    if (inside(R, t)) {
      mark_target(R, t);
      continue;
    }
    std::fprintf(stderr,
                 "Warning - indirect function target outside of the text area.\n"
                 "  If this is intentional, please ignore this message.\n"
                 "  Otherwise, this may indicate an internal error.\n");
    contact_line();
    std::fprintf(stderr, "  [index %d size %#x pc %#x text start %#x size %#x].\n",
                 static_cast<int>(i), static_cast<unsigned>(L->size), static_cast<unsigned>(t),
                 static_cast<unsigned>(R->start_pc), static_cast<unsigned>(R->size));
  }
}

// A byte may carry both marks when one block ends where the next begins
// ("$ce$a" and "$cb$b" at one address): the old block ends there and the new
// one starts there, so the byte is pinned by the new block.  A block that
// starts at a byte carrying both marks looks for its end from the next byte.
void mark_code_blocks(CodeRegion* text) {
  bool closed_at_end = false, any_begin = false;
  sym_for_each([&](Symbol* s) {
    if (!s->segment || !s->segment->area || s->segment->area->name != "text") return;
    if (!(s->flags & (SYM_CB | SYM_CE))) return;
    uint32_t a = sym_value(s);
    if (a >= text->start_pc && a - text->start_pc < text->size) {
      ByteInfo& info = text->infos[a - text->start_pc];
      if (s->flags & SYM_CB) {
        info.attrs |= BI_BLOCK_BEGIN;
        any_begin = true;
      }
      if (s->flags & SYM_CE) info.attrs |= BI_BLOCK_END;
    } else if (a == text->start_pc + text->size && (s->flags & SYM_CE)) {
      closed_at_end = true;
    }
  });
  // Most programs have no blocks: the walk below would only look at every
  // byte of the text to find none.
  if (!any_begin) return;
  uint32_t i = 0;
  while (i < text->size) {
    if (!(text->infos[i].attrs & BI_BLOCK_BEGIN)) {
      ++i;
      continue;
    }
    text->infos[i].attrs |= BI_PINNED;
    uint32_t j = i + 1;
    while (j < text->size && !(text->infos[j].attrs & BI_BLOCK_END)) text->infos[j++].attrs |= BI_PINNED;
    if (j >= text->size && !closed_at_end) consistency_failure("i < text->size", "optimize", __LINE__);
    i = j;
  }
}

TargetMap* build_target_map(CodeRegion* text) {
  TargetMap* map = new_record<TargetMap>();
  const uint32_t words = text->size / 64 + 1;
  map->bits.assign(words, 0);
  map->before.assign(words, 0);
  ByteInfo target{};
  target.flags = BI_TARGET;
  byteinfo_mask_bits(text->infos.data(), text->size, byteinfo_word(target), map->bits.data(), 0, nullptr);
  uint32_t n = 0;
  for (uint32_t w = 0; w < words; ++w) {
    map->before[w] = n;
    n += static_cast<uint32_t>(std::popcount(map->bits[w]));
  }
  map->pairs.reserve(n);
  for (uint32_t w = 0; w < words; ++w)
    for (uint64_t b = map->bits[w]; b; b &= b - 1)
      map->pairs.push_back({w * 64 + static_cast<uint32_t>(std::countr_zero(b)), 0});
  return map;
}

void retarget_vectors(CodeRegion* V, CodeRegion* L, CodeRegion* R, TargetMap* map) {
  for (uint32_t v = 0; v + 1 < V->size; v += 2) {
    if (V->infos[v].attrs & BI_UNUSED) continue;
    uint32_t w = read_word(V->bytes + v);
    write_word(V->bytes + v, static_cast<uint16_t>(R->start_pc + lookup_new_offset(w - R->start_pc, map)));
  }
  for (uint32_t i = 0; i + 1 < L->size; i += 2) {
    uint32_t w = read_word(L->bytes + i);
    write_word(L->bytes + i, static_cast<uint16_t>(R->start_pc + lookup_new_offset(w - R->start_pc, map)));
  }
}

RepeatBlock* find_repeats(CodeRegion* text) {
  Search s;
  s.text = text;
  // The bytes and a terminator unlike every byte (END_SYMBOL).
  repeattree_build_bytes(&s.walk, text->bytes, static_cast<int32_t>(text->size));
  // The listings report the suffix tree's size and its table's load; the
  // tree itself is not needed for the search, so it is built only for them.
  if (model_state.settings.diag_level > 0) {
    s.symbols.resize(text->size + 1);
    for (uint32_t i = 0; i < text->size; ++i) s.symbols[i] = text->bytes[i];
    s.symbols[text->size] = END_SYMBOL;
    SuffixTree* tree = suffixtree_create(nullptr, s.symbols.data(), static_cast<int32_t>(s.symbols.size()));
    suffixtree_stats(tree);
    suffixtree_destroy(tree);
  }
  s.marks = mark_special_bytes(text);
  s.marks_answer = !fault_injected("body-jumps") && !fault_injected("body-returns") &&
                   !fault_injected("body-calls") && !fault_injected("body-stack") &&
                   !fault_injected("body-targets");
  collect_repeats(s);
  RepeatBlock* repeats = select_repeats(std::move(s.found));
  return repeats;
}

int occurrence_ok(CodeRegion* text, uint32_t first, uint32_t last) {
  std::vector<ByteInfo>& infos = text->infos;
  if (first % 2 != 0 || last % 2 != 1 || last >= text->size || last < first) return 0;
  if (infos[first].attrs & (BI_CONT | BI_UNUSED)) return 0;
  uint32_t k = last;
  while (k > first && (infos[k].attrs & BI_CONT)) --k;
  if (infos[k].attrs & BI_UNUSED) return 0;
  if (infos[k].len != last - k + 1) return 0;

  // Targets that only a jump inside this occurrence reaches are private to
  // the body: they are hidden (their mark cleared until the end) as the walk
  // meets their jumps, at most MAX_HIDDEN_TARGETS of them.  (Forced inline:
  // as a call from the walks it cost more than the rest of the function.)
  uint32_t hidden[MAX_HIDDEN_TARGETS];
  unsigned nhidden = 0;
  auto hide_private_target = [&](uint32_t i) __attribute__((always_inline)) {
    uint32_t t = static_cast<uint32_t>(text->targets[i]);
    if (nhidden == MAX_HIDDEN_TARGETS || t < first || t > last || text->refs[t] != 1) return;
    if (std::find(hidden, hidden + nhidden, t) != hidden + nhidden) return;
    if (!(infos[t].flags & BI_TARGET)) {
      std::fprintf(stderr, "Internal Error - branch target bit not set\n");
      for (unsigned h = 0; h < nhidden; ++h) infos[hidden[h]].flags |= BI_TARGET;
      abort_run();
    }
    hidden[nhidden++] = t;
    infos[t].flags &= static_cast<uint8_t>(~BI_TARGET);
  };

  // One walk over the instructions both hides and checks.  A jump's target
  // is checked right after the jump's own hiding, and that is the answer a
  // check after all the hiding would give: a mark still set then is either
  // not private (never hidden) or found after the limit was reached, and
  // no later jump hides it, as only its own jump references a private
  // target.  The hiding goes on after a refusal, to the same end as it
  // would without one, so that a missing target mark is reported alike.
  // (A start without a length only occurs in a region that was never
  // decoded; the walk refuses it instead of looping on it.)
  int ok = 1;
  int depth = 0;
  uint32_t i = first;
  for (; i <= last; i += infos[i].len) {
    const ByteInfo& x = infos[i];
    if (x.len == 0) {
      ok = 0;
      break;
    }
    if (x.flags & BI_JUMP) {
      hide_private_target(i);
      uint32_t t = static_cast<uint32_t>(text->targets[i]);
      if (!fault_injected("body-jumps") && (t >= text->size || (infos[t].flags & BI_TARGET))) {
        ok = 0;
        break;
      }
    }
    // A branch inside a body would never be re-targeted, and a call pushes
    // a return address the body's stack offsets do not account for.
    uint8_t refused = x.flags & (BI_RETURN | BI_BRANCH | BI_CALL);
    uint8_t hazards = x.hazards;
    if (fault_injected("body-returns")) refused &= static_cast<uint8_t>(~BI_RETURN);
    if (fault_injected("body-calls")) hazards &= static_cast<uint8_t>(~BH_CALL);
    if (refused || hazards) {
      ok = 0;
      break;
    }
    if (x.attrs & BI_POP) {
      --depth;
    } else if (x.attrs & BI_PUSH) {
      ++depth;
    }
    if (depth < 0 && !fault_injected("body-stack")) {
      ok = 0;
      break;
    }
  }
  if (!ok && i <= last && infos[i].len)
    for (i += infos[i].len; i <= last && nhidden < MAX_HIDDEN_TARGETS && infos[i].len; i += infos[i].len)
      if (infos[i].flags & BI_JUMP) hide_private_target(i);
  if (depth != 0 && !fault_injected("body-stack")) ok = 0;
  // Every byte, not only instruction starts: a target, a pin or a
  // PC-relative reference inside an instruction would be lost as well.  The
  // records are tested as words against masks laid out like them, without
  // a branch per byte (a target on the first byte is the call's).
  if (ok) {
    ByteInfo first_mask{}, rest_mask{};
    first_mask.attrs = rest_mask.attrs = BI_PINNED | BI_UNUSED;
    first_mask.hazards = rest_mask.hazards = BH_DATA_REF;
    if (!fault_injected("body-targets")) rest_mask.flags = BI_TARGET;
    const uint32_t rm = byteinfo_word(rest_mask);
    uint32_t acc = byteinfo_word(infos[first]) & byteinfo_word(first_mask);
    for (uint32_t b = first + 1; b <= last; ++b) acc |= byteinfo_word(infos[b]) & rm;
    if (acc) ok = 0;
  }
  for (unsigned h = 0; h < nhidden; ++h) infos[hidden[h]].flags |= BI_TARGET;
  return ok;
}

// ---------------------------------------------------------------------------

// The listings are named like replace_ext() names them, except that only a
// dot of the last path component starts an extension: replace_ext() would
// cut out.d/prog to out and write out.dis outside the directory given.
static std::string listing_name(const std::string& base, const char* ext) {
  size_t slash = base.find_last_of("/\\");
  size_t dot = base.rfind('.');
  bool in_file_part = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (in_file_part ? base.substr(0, dot) : base) + ext;
}

TargetMap* run_compressor(CompressorRegions* rg, const char* base_name, uint32_t* saved,
                          const std::vector<CodeAddressFill>* fills) {
  *saved = 0;
  if (!rg || !rg->text) return nullptr;
  CompressorState& st = compressor_state;
  st.regions = rg;
  const int diag = model_state.settings.diag_level;
  const std::string base = base_name ? base_name : "";
  CodeRegion* text = rg->text;
  LogGuard log_guard;
  opt430_start_run();

  static const std::vector<CodeAddressFill> no_fills;
  const std::vector<CodeAddressFill>& code_fills = fills ? *fills : no_fills;
  mark_vector_targets(rg->vectors, rg->func_lit, text);
  mark_code_address_targets(code_fills, rg->vectors, rg->func_lit, text);
  mark_code_blocks(text);
  disassemble_region(text, diag > 0 ? listing_name(base, ".dis").c_str() : nullptr);

  // An instruction cut by the end of the text would leave its tail behind
  // when the code before it moves, and one that reads PC's own value would
  // see another value once it has moved.
  if (text->start_hazards & (BH_TRUNCATED | BH_PC_READ))
    for (uint32_t i = 0; i < text->size; i += text->infos[i].len ? text->infos[i].len : 1) {
    const ByteInfo& x = text->infos[i];
    if (x.attrs & (BI_UNUSED | BI_CONT)) continue;
    if (x.hazards & (BH_TRUNCATED | BH_PC_READ)) {
      link_warning("warning: %s at pc offset %#x; the Code Compressor is not run.\n",
                   (x.hazards & BH_TRUNCATED) ? "the text area ends inside the instruction"
                                              : "the instruction reads the value of PC",
                   static_cast<unsigned>(i));
      return nullptr;
    }
  }
  // Code addresses stored elsewhere follow the code, or the run stops here
  // with nothing changed.
  CodeAddressPlan code_addresses;
  if (!plan_code_addresses(code_fills, find_memory_map(0), rg->vectors, rg->func_lit, text, &code_addresses))
    return nullptr;

  if (diag > 0) opt430_open_log(outfile_try_create(listing_name(base, ".mini"), OUTPUT_DIAGNOSTIC, nullptr));
  TargetMap* map = build_target_map(text);
  // --compress=max: the strong mode's finished text, or the ordinary run.
  const LinkSettings& ls = model_state.settings;
  uint32_t max_main = 0;
  CodeRegion* max_text = nullptr;
  if (ls.compress_max && optmax_text_fit(text, rg->func_lit, &code_addresses))
    max_text = optmax_run(text, map, ls.compress_strategies, &max_main);
  CodeRegion* procs = nullptr;
  CallSiteBlock* sites = nullptr;
  if (max_text) {
    *saved = text->size - max_text->size;
  } else {
    RepeatBlock* repeats = find_repeats(text);
    if (!repeats) {
      std::fprintf(stderr, "no worthwhile duplicate found\n");
      return nullptr;
    }
    procs = build_miniprocs(text, repeats);
    sites = list_call_sites(repeats);
    int64_t saving = -static_cast<int64_t>(procs->size);
    for (const CallSite& s : sites->sites) saving += static_cast<int64_t>(s.length) - CALL_SIZE;
    if (saving <= 0) {
      std::fprintf(stderr, "Sorry. No code saving from using the Code Compressor\n");
      return nullptr;
    }
    *saved = static_cast<uint32_t>(saving);
  }

  // From here on the image changes: remember what is needed to put it back.
  st.saved_vectors.assign(rg->vectors->bytes, rg->vectors->bytes + rg->vectors->size);
  if (rg->func_lit->size) st.saved_func_lit.assign(rg->func_lit->bytes, rg->func_lit->bytes + rg->func_lit->size);
  st.image_touched = true;
  try {
    CodeRegion* compressed = max_text ? max_text : rewrite_text(text, procs, sites, map);
    const uint32_t main_size = max_text ? max_main : procs->start_pc;
    retarget_vectors(rg->vectors, rg->func_lit, compressed, map);
    write_code_addresses_in_text(code_addresses, text, compressed, main_size, map);
    if (MemoryMap* m = find_memory_map(0))
      for (const ImageByte& b : code_address_image_bytes(code_addresses, text, compressed, main_size, map)) {
        st.saved_code_address_bytes.emplace_back(b.address, m->data[b.address]);
        m->data[b.address] = b.value;
      }
    if (diag > 0) {
      std::fprintf(stderr, "2nd disassembly\n");
      mark_vector_targets(rg->vectors, rg->func_lit, compressed);
      disassemble_region(compressed, listing_name(base, ".ds2").c_str());
    }
    // With listings wanted, failed lookups let the run finish its listings;
    // the image they would produce points somewhere wrong, so it is not used.
    if (opt430_state.failed_lookups > 0) throw CompressorAbort{};
    rg->compressed = compressed;
    rg->procs_address = text->start_pc + main_size;
  } catch (const CompressorAbort&) {
    *saved = 0;
    compressor_rollback();
    throw;
  }
  st.map = map;
  // The strong mode keeps no call sites; the report then lists no procedures.
  if (sites)
    for (const CallSite& s : sites->sites) st.replaced.push_back({s.position, s.length, s.proc_offset});
  return map;
}

uint32_t created_procs_address() {
  const CompressorRegions* rg = compressor_state.regions;
  return rg ? rg->procs_address : 0;
}

uint32_t map_text_address(uint32_t address) {
  const CompressorState& st = compressor_state;
  const CompressorRegions* rg = st.regions;
  if (!rg || !rg->compressed || !st.map) return address;
  try {
    if (optmax_state.active) return optmax_map_address(address);
    return map_text_address_in(rg->text, rg->compressed, rg->procs_address - rg->text->start_pc,
                               st.map, address);
  } catch (const CompressorAbort&) {
    abort_run();
  }
}

void move_text_symbols(CompressorRegions* rg) {
  Area* area = find_area("text");
  if (!area) consistency_failure("rp", "lkmain", __LINE__);
  // Every new address is found before any symbol changes, so that a failed
  // lookup leaves all symbols as they were.
  std::vector<std::pair<Symbol*, uint32_t>> moves;
  sym_for_each([&](Symbol* s) {
    if (!s->segment || s->segment->area != area) return;
    uint32_t a = s->name == "__text_end" ? map_text_address(0xFFFFFFFFu) : map_text_address(sym_value(s));
    moves.emplace_back(s, a);
  });
  (void)rg;
  for (auto& [s, a] : moves) {
    compressor_state.moved_symbols.emplace_back(s, sym_moved(s));
    sym_set_moved(s, a);
  }
}

void write_compressed_text(CompressorRegions* rg) {
  if (!rg || !rg->compressed) return;
  MemoryMap* m = find_memory_map(0);
  if (!m) return;
  CompressorState& st = compressor_state;
  const CodeRegion* text = rg->text;
  const CodeRegion* c = rg->compressed;
  // Two fresh copies of the text, each written whole.
  for (std::vector<uint8_t>* v : {&st.saved_text_data, &st.saved_text_used}) {
    v->reserve(text->size);
    populate_pages(v->data(), text->size);
  }
  st.saved_text_data.assign(&m->data[text->start_pc], &m->data[text->start_pc] + text->size);
  st.saved_text_used.assign(&m->used[text->start_pc], &m->used[text->start_pc] + text->size);
  const uint8_t fill = static_cast<uint8_t>(model_state.settings.fill_value);
  if (c->start_pc == text->start_pc && c->size <= text->size) {
    // The new text is the front of the old range: only the rest is cleared.
    const uint32_t tail = text->start_pc + c->size;
    std::fill_n(&m->used[tail], text->size - c->size, 0);
    std::fill_n(&m->data[tail], text->size - c->size, fill);
  } else {
    std::fill_n(&m->used[text->start_pc], text->size, 0);
    std::fill_n(&m->data[text->start_pc], text->size, fill);
  }
  std::fill_n(&m->used[c->start_pc], c->size, 1);
  std::memcpy(&m->data[c->start_pc], c->bytes, c->size);
}
