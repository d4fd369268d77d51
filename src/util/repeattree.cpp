// The suffix tree's walk from a suffix array (see repeattree.h for the rank
// rule and why it gives the tree's order).
//
// The build runs in five steps over flat arrays:
//   1. the symbols renumbered densely (bytes: plus one, written by the first
//      pass of step 2), the last one to 0 (the smallest, as induced sorting
//      wants its sentinel);
//   2. the suffix array by induced sorting;
//   3. the lcp array (Kasai's method in its permuted form: the lcp of every
//      suffix with the one before it in the array, in text order, where each
//      value is at least the previous one less one), then gathered into
//      array order;
//   4. the lcp-intervals bottom-up with a stack: every internal node's string
//      depth and its rank (from the two smallest suffixes among its
//      children's smallest ones); when an interval closes its children are
//      complete, and they go to its record by descending rank;
//   5. the depth-first walk along the records.
//
// All arrays come out of one int32 block of 17 rows of N ints (textLen + 1
// rounded up to even, so that the child stack's 64-bit entries are aligned),
// reused from step to step, and never cleared: a build touches only what it
// writes (the page faults of fresh memory cost more here than the work).  The
// later steps' arrays and the results go over rows the steps before have
// touched and are done with.  Rows 0-8 are the ones a build fills; the stacks
// behind them are sized for the worst case and touch a page or two, so a
// large block keeps rows 0-8 on 2 MiB pages (new_block).
//
//   row  0      suffix array    -> nodes (the result, rows 0-3: two rows
//                                  hold the usual number of nodes, half the
//                                  symbols; rows 2-3 take the rest)
//   row  1      LMS positions   -> permuted lcp
//   rows 2-3    (the rest of the nodes)
//   row  4      suffix types (bytes) -> lcp in array order -> leaves (the
//                                  result)
//   row  5      dense text      -> node records (rows 5-8: n + 3 x nodes - 1
//   rows 6-9    bucket ends and    ints, usually some 2.5 rows)
//               pointers
//   rows 9-12   child stack     -> walk frames (rows 9-16: next child, end
//   rows 13-16  interval stack     of the list, first leaf, depth; 32 bytes
//                                  for each node above the current one)
//   rows 11-14  (before all of these) the renumbering table of int symbols
//
// The buckets share their rows with the node records rather than the nodes:
// the records fill row 5 and go on into the rows the buckets touched at
// their front, the nodes usually end within rows 0-1.
//
// A node's record is its string depth, its number of children m and its m
// children, in the order the records close (children before parents, the
// root last).  A child is named by its suffix start p < n when it is a leaf,
// by n + the offset of its record when it is an internal node.
#include "util/repeattree.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "util/uassert.h"

namespace {

constexpr const char* UNIT = "util\\repeattree";

// ---------------------------------------------------------------------------
// Suffix array by induced sorting.  s holds n symbols below k, the last one 0
// and unique.  t receives the suffix types (bit 0 set: S, smaller than the
// suffix after it; bit 2 set: L, the others) and in bit 1 the LMS mark (an S
// suffix after an L suffix), so that the several LMS tests read one byte;
// t[-1] and t[-2] are 0, neither S nor L, so that the induced sorting's
// tests of the suffix before an entry need no test of its own for the first
// suffix and the empty entries (-1).  scratch holds the buckets' ends (a
// bucket begins where the one before ends) and the moving pointers (2k), and
// the recursion takes its own behind both (at most n more of each).  lms has
// room for n ints: the type pass lists the LMS positions in text order at
// its end, where the reduced text's order is mapped back to positions; the
// names of the LMS substrings and then the recursion take its front (LMS
// positions are two apart at least, so at most n / 2 of them never reach
// this level's list).
constexpr uint8_t T_S = 1, T_LMS = 2, T_L = 4;

// From the LMS suffixes in place: the L suffixes left to right at their
// buckets' fronts, then the S suffixes right to left at their ends.  before[p]
// is the type of suffix p - 1.  With gather_lms, the S pass also lists the
// LMS suffixes in their order at the array's end, sa[n - n1 .. n - 1]: it
// reads every entry in its final place (the S suffixes it places go below
// the one it reads), from the last, and the list grows down behind it
// without a branch (every entry is written, the next slot taken after an LMS
// one), which spares a pass over the array to find them.  With phi, the
// last sort of the top level, the S pass also writes phi[sa[i]] = sa[i - 1]
// for the lcp array (the entry read before, sa[i + 1], is carried; phi[n - 1]
// takes a value of no use).
template <bool gather_lms, bool write_phi>
void induce(const int32_t* s, int32_t* sa, const uint8_t* t, int32_t n, int32_t k, const int32_t* ends, int32_t* bkt,
            int32_t* phi) {
  const uint8_t* const before = t - 1;
  bkt[0] = 0;
  std::copy(ends, ends + k - 1, bkt + 1);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = sa[i];
    if (before[p] & T_L) sa[bkt[s[p - 1]]++] = p - 1;
  }
  std::copy(ends, ends + k, bkt);
  int32_t* list = sa + n - 1;
  int32_t after = n - 1;
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t p = sa[i];
    if (before[p] & T_S) sa[--bkt[s[p - 1]]] = p - 1;
    if constexpr (gather_lms) {
      *list = p;
      list -= (t[p] & T_LMS) >> 1;
    }
    if constexpr (write_phi) {
      phi[after] = p;
      after = p;
    }
  }
}

// The type byte of position i + 1 by 2 x (i + 1 is S) + (i is S).
constexpr uint8_t TYPE_CODE[4] = {T_L, T_L, T_S | T_LMS, T_S};

// The types, the symbol counts and the list of LMS positions in one pass
// from the end; answers the list's last free slot w (the list is
// lms[w + 1 .. n - 1]).  The type tests are written without branches: which
// way they go is as good as random on code, and mispredictions were a good
// part of the time; so is the list (every position is written, the next slot
// taken only after an LMS one).  Position i is S when its symbol is below the
// next one, or equal to it and that one is S: c < after + after_type.
// Position i + 1 is LMS when it is S and i is L (the first position never
// is).  The symbol and type after i are carried in locals: a byte store may
// alias anything, and reading them back cost as much as the test.  sym(i)
// gives the symbol at i < n - 1; the last one is 0.
template <class Sym>
int32_t classify(Sym sym, int32_t n, int32_t* ends, uint8_t* t, int32_t* lms) {
  // Unsigned symbols and a pointer for the list: indexes without sign
  // extensions in the loop.
  uint32_t after = 0, after_type = T_S;
  ends[0]++;
  int32_t* w = lms + n - 1;
  for (int32_t i = n - 2; i >= 0; --i) {
    const uint32_t c = static_cast<uint32_t>(sym(i));
    ends[c]++;
    const uint32_t ti = c < after + after_type;
    t[i + 1] = TYPE_CODE[2 * after_type + ti];
    *w = i + 1;
    w -= after_type & (ti ^ 1);
    after = c;
    after_type = ti;
  }
  t[0] = TYPE_CODE[2 * after_type + 1];
  return static_cast<int32_t>(w - lms);
}

// Where the top level's first pass takes the symbols from, writing them to s
// as it goes, which spares a pass of their own: s itself (they are there
// already), bytes (each symbol one more than its byte), or text through a
// table of the values' numbers (code[text[i] - lo]).  The last symbol, 0, is
// in s in every case.
struct FirstSymbols {
  const uint8_t* bytes = nullptr;
  const int32_t* text = nullptr;
  const int32_t* code = nullptr;
  int32_t lo = 0;
};

// phi, when given, receives phi[sa[i]] = sa[i - 1] for 0 < i < n (it may be
// lms, which is done with by then).
void suffix_array(int32_t* s, int32_t* sa, int32_t n, int32_t k, int32_t* scratch, uint8_t* t, int32_t* lms,
                  const FirstSymbols& from, int32_t* phi) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  int32_t* const ends = scratch;
  int32_t* const bkt = scratch + k;
  std::fill(ends, ends + k, 0);
  int32_t w;
  if (const uint8_t* const bytes = from.bytes) {
    w = classify(
        [s, bytes](int32_t i) {
          const int32_t c = bytes[i] + 1;
          s[i] = c;
          return c;
        },
        n, ends, t, lms);
  } else if (const int32_t* const text = from.text) {
    const int32_t* const code = from.code;
    const int32_t lo = from.lo;
    w = classify(
        [s, text, code, lo](int32_t i) {
          const int32_t c = code[text[i] - lo];
          s[i] = c;
          return c;
        },
        n, ends, t, lms);
  } else {
    w = classify([s](int32_t i) { return s[i]; }, n, ends, t, lms);
  }
  for (int32_t c = 1; c < k; ++c) ends[c] += ends[c - 1];
  const int32_t n1 = n - 1 - w;
  const int32_t* const lms_pos = lms + w + 1;

  // Sort the LMS substrings: the LMS positions at their buckets' ends, induced.
  std::copy(ends, ends + k, bkt);
  std::fill(sa, sa + n, -1);
  for (int32_t i = 0; i < n1; ++i) sa[--bkt[s[lms_pos[i]]]] = lms_pos[i];
  induce<true, false>(s, sa, t, n, k, ends, bkt, nullptr);

  // Name them: equal substrings (same symbols and types up to the next LMS
  // position) share a name.  LMS positions are two apart at least, so p / 2
  // gives each a slot of its own in the front half of lms, below this
  // level's list (which takes at most the back half); the reduced text then
  // gathers them in text order.  The slots first take each substring's
  // length, from the list in text order: two substrings of one length with
  // the same symbols have the same types too (the types are fixed by the
  // symbols and the type of the last one, and both end in an LMS position),
  // and the lengths part most neighbours without reading the text.  The
  // last substring, the sentinel's, is of length 1, all others of 3 at least.
  for (int32_t i = 0; i + 1 < n1; ++i) lms[static_cast<uint32_t>(lms_pos[i]) / 2] = lms_pos[i + 1] - lms_pos[i] + 1;
  lms[lms_pos[n1 - 1] / 2] = 1;
  const int32_t* const sorted = sa + n - n1;
  int32_t names = 0, prev = 0, prev_len = 0;
  for (int32_t i = 0; i < n1; ++i) {
    const int32_t pos = sorted[i];
    const int32_t len = lms[static_cast<uint32_t>(pos) / 2];
    int32_t d = 0;
    if (len == prev_len)
      while (d < len && s[pos + d] == s[prev + d]) ++d;
    if (d < len) {
      names++;
      prev = pos;
      prev_len = len;
    }
    lms[static_cast<uint32_t>(pos) / 2] = names - 1;
  }

  // The reduced text of names, sorted by recursion unless all differ.
  int32_t* s1 = sa + n - n1;
  for (int32_t i = 0; i < n1; ++i) s1[i] = lms[static_cast<uint32_t>(lms_pos[i]) / 2];
  if (names < n1) {
    t[n] = t[n + 1] = 0;
    suffix_array(s1, sa, n1, names, scratch + 2 * k, t + n + 2, lms, FirstSymbols{}, nullptr);
  } else {
    for (int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }

  // The LMS suffixes in their final order at the buckets' ends, induced.
  std::copy(ends, ends + k, bkt);
  for (int32_t i = 0; i < n1; ++i) sa[i] = lms_pos[sa[i]];
  std::fill(sa + n1, sa + n, -1);
  for (int32_t i = n1 - 1; i >= 0; --i) {
    const int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[s[j]]] = j;
  }
  if (phi)
    induce<false, true>(s, sa, t, n, k, ends, bkt, phi);
  else
    induce<false, false>(s, sa, t, n, k, ends, bkt, nullptr);
}

// ---------------------------------------------------------------------------

// text renumbered: the last symbol 0, the others 1.. in value order; answers
// the number of distinct symbols, and stops the program when the last symbol
// occurs before the end (in the same pass).  A value range up to a few times
// the length is counted out in a table (the bytes of the ordinary run, the
// instruction numbers of the strong mode), scratch, which from tells the
// suffix sort's first pass to read; a sparser one is sorted, and the
// symbols written to s here.
int32_t renumber(const int32_t* text, int32_t n, int32_t* s, int32_t* scratch, size_t scratch_len, FirstSymbols* from) {
  s[n - 1] = 0;
  if (n == 1) return 1;
  int32_t lo = text[0], hi = text[0];
  const int32_t last = text[n - 1];
  bool unique_last = true;
  for (int32_t i = 0; i < n - 1; ++i) {
    lo = std::min(lo, text[i]);
    hi = std::max(hi, text[i]);
    unique_last &= text[i] != last;
  }
  if (!unique_last)
    for (int32_t i = 0; i < n - 1; ++i) UTIL_ASSERT(text[i] != last, UNIT);
  const int64_t range = static_cast<int64_t>(hi) - lo + 1;
  if (range <= static_cast<int64_t>(scratch_len)) {
    int32_t* code = scratch;
    std::fill(code, code + range, 0);
    for (int32_t i = 0; i < n - 1; ++i) code[text[i] - lo] = 1;
    int32_t next = 1;
    for (int64_t v = 0; v < range; ++v)
      if (code[v]) code[v] = next++;
    *from = FirstSymbols{nullptr, text, code, lo};
    return next;
  }
  std::vector<int32_t> values(text, text + n - 1);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (int32_t i = 0; i < n - 1; ++i)
    s[i] = 1 + static_cast<int32_t>(std::lower_bound(values.begin(), values.end(), text[i]) - values.begin());
  return 1 + static_cast<int32_t>(values.size());
}

// An interval of the stack pass while it is open.
struct OpenInterval {
  int32_t depth;   // its lcp
  int32_t low;     // smallest suffix among its children's smallest so far
  int32_t second;  // second smallest
  int32_t base;    // its first child on the child stack
};

void offer(OpenInterval& v, int32_t p) {
  if (p < v.low) {
    v.second = v.low;
    v.low = p;
  } else if (p < v.second) {
    v.second = p;
  }
}

// A child on the child stack: its rank above its name, so that the entries
// compare by rank (ranks are distinct).  Leaf p (p < n) has rank 2p + 1,
// internal node n + v rank 2 j*(v).
uint64_t child_entry(uint32_t rank, int32_t name) {
  return static_cast<uint64_t>(rank) << 32 | static_cast<uint32_t>(name);
}

// Sorts a node's children by descending rank: a dozen or so put in place one
// by one, up to a few hundred by std::sort.  The root, and other nodes with
// more children (in the strong mode every symbol of its own is a leaf under
// the root), are sorted by the digits of the rank, least significant first,
// each pass stable and with the digit inverted so that the order comes out
// descending; scratch holds the other half of each pass.
void sort_children(uint64_t* first, uint64_t* last, std::vector<uint64_t>& scratch) {
  const size_t m = static_cast<size_t>(last - first);
  if (m <= 12) {
    for (uint64_t* i = first + 1; i < last; ++i) {
      const uint64_t c = *i;
      uint64_t* j = i;
      for (; j > first && j[-1] < c; --j) *j = j[-1];
      *j = c;
    }
    return;
  }
  if (m <= 256) {
    std::sort(first, last, std::greater<uint64_t>());
    return;
  }
  if (scratch.size() < m) scratch.resize(m);
  uint64_t top = 0;
  for (const uint64_t* i = first; i < last; ++i) top = std::max(top, *i >> 32);
  uint64_t* src = first;
  uint64_t* dst = scratch.data();
  for (unsigned shift = 32; shift < 64 && (top >> (shift - 32)) != 0; shift += 8) {
    size_t start[256] = {};
    for (size_t i = 0; i < m; ++i) start[255 - ((src[i] >> shift) & 255)]++;
    for (size_t d = 0, sum = 0; d < 256; ++d) {
      const size_t c = start[d];
      start[d] = sum;
      sum += c;
    }
    for (size_t i = 0; i < m; ++i) dst[start[255 - ((src[i] >> shift) & 255)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != first) std::copy(src, src + m, first);
}

// The names of a node's m children into out, by descending rank.  Most nodes
// have two, three or four children: those are ordered by exchanges without
// branches (which way a comparison goes is as good as random).
void order_children(uint64_t* e, int32_t m, int32_t* out, std::vector<uint64_t>& scratch) {
  auto name = [](uint64_t entry) { return static_cast<int32_t>(entry); };
  if (m == 2) {
    out[0] = name(std::max(e[0], e[1]));
    out[1] = name(std::min(e[0], e[1]));
  } else if (m == 3) {
    const uint64_t h01 = std::max(e[0], e[1]), l01 = std::min(e[0], e[1]);
    const uint64_t h = std::max(l01, e[2]);
    out[0] = name(std::max(h01, h));
    out[1] = name(std::min(h01, h));
    out[2] = name(std::min(l01, e[2]));
  } else if (m == 4) {
    // The two pairs, their larger and their smaller ends, the middle two.
    const uint64_t h01 = std::max(e[0], e[1]), l01 = std::min(e[0], e[1]);
    const uint64_t h23 = std::max(e[2], e[3]), l23 = std::min(e[2], e[3]);
    const uint64_t mid_a = std::min(h01, h23), mid_b = std::max(l01, l23);
    out[0] = name(std::max(h01, h23));
    out[1] = name(std::max(mid_a, mid_b));
    out[2] = name(std::min(mid_a, mid_b));
    out[3] = name(std::min(l01, l23));
  } else {
    sort_children(e, e + m, scratch);
    for (int32_t j = 0; j < m; ++j) out[j] = name(e[j]);
  }
}

// bytes[0 .. n-2] and a terminator into s, the terminator as 0; answers the
// number of symbol values.  A longer text takes every byte plus one, 257
// values whether they occur or not: induced sorting needs the order only,
// and the empty buckets cost less than a pass to find them; the suffix
// sort's first pass writes them (bytes_direct).  A short text is renumbered
// densely as renumber does it, so that its buckets (2k ints of scratch, rows
// 6-9) stay within its rows.
bool bytes_direct(int32_t n) {
  return n > 1024;
}

int32_t renumber_bytes(const uint8_t* bytes, int32_t n, int32_t* s) {
  s[n - 1] = 0;
  if (bytes_direct(n)) return 257;
  int32_t code[256] = {};
  for (int32_t i = 0; i < n - 1; ++i) code[bytes[i]] = 1;
  int32_t next = 1;
  for (int32_t& c : code)
    if (c) c = next++;
  for (int32_t i = 0; i < n - 1; ++i) s[i] = code[bytes[i]];
  return next;
}

// The stack pass over the lcp values (step 4 of the build): the internal
// nodes as they close, the root last, each as a record in records[]: its depth,
// its number of children m, and its m children by descending rank, a leaf by
// its suffix start p < n and an internal node as n + the offset of its record
// (written before, children close before their parents).  The walk so finds
// all it needs of a node at one place.  Answers the number of nodes and in
// *root the offset of the root's record.  (A function of its own so that its
// state has the registers to itself.)
[[gnu::noinline]] int32_t intervals(const int32_t* sa, const int32_t* lcp, int32_t n, uint64_t* pending,
                                    OpenInterval* open, int32_t* records, uint32_t* root,
                                    std::vector<uint64_t>& sort_scratch) {
  // Pointers rather than indexes: the stack tops, where the next record goes.
  uint64_t* pp = pending;
  OpenInterval* op = open;
  int32_t* cw = records;
  int32_t nodes = 0;
  uint32_t here = 0;
  *op++ = OpenInterval{-1, INT32_MAX, INT32_MAX, 0};
  OpenInterval top{0, INT32_MAX, INT32_MAX, 0};
  const int32_t* sp = sa;
  for (const int32_t *lp = lcp + 1, *const lcp_end = lcp + n + 1; lp != lcp_end; ++lp, ++sp) {
    const int32_t l = *lp;
    const int32_t leaf = *sp;
    if (l > top.depth) {
      // An interval opens, with the leaf as its first child.
      *op++ = top;
      top = OpenInterval{l, leaf, INT32_MAX, static_cast<int32_t>(pp - pending)};
      *pp++ = child_entry(2 * static_cast<uint32_t>(leaf) + 1, leaf);
      continue;
    }
    *pp++ = child_entry(2 * static_cast<uint32_t>(leaf) + 1, leaf);
    offer(top, leaf);
    if (l == top.depth) continue;
    // Intervals close down to depth l: each becomes a node and a child of
    // the interval around it, or of the one that opens here when that is
    // deeper.
    int32_t closed_low = -1;
    do {
      here = static_cast<uint32_t>(cw - records);
      ++nodes;
      uint64_t* const base = pending + top.base;
      const int32_t m = static_cast<int32_t>(pp - base);
      cw[0] = top.depth;
      cw[1] = m;
      order_children(base, m, cw + 2, sort_scratch);
      cw += m + 2;
      pp = base;
      // (The root's entry, pushed last against the bottom entry, is never
      // read; with a single child its second suffix is INT32_MAX.)
      *pp++ = child_entry(2 * static_cast<uint32_t>(top.second), static_cast<int32_t>(static_cast<uint32_t>(n) + here));
      const int32_t low = top.low;
      top = *--op;
      if (l <= top.depth)
        offer(top, low);
      else
        closed_low = low;
    } while (l < top.depth);
    if (l > top.depth) {
      // It opens with the node just closed as its first child.
      *op++ = top;
      top = OpenInterval{l, closed_low, INT32_MAX, static_cast<int32_t>(pp - pending) - 1};
    }
  }
  UTIL_ASSERT(op == open && top.depth == -1, UNIT);
  UTIL_ASSERT(nodes <= n && cw - records == static_cast<int64_t>(n) + 3 * int64_t{nodes} - 1, UNIT);
  *root = here;
  return nodes;
}

// The walk, depth first along the node records from the root's, the leaves
// and the internal nodes but the root into their lists; answers the ends of
// both.
// The current node's next child, the end of its list, its first leaf and its
// depth are locals; a frame keeps them for each node above it.  (A function
// of its own, with pointers rather than indexes, so that the compiler keeps
// all of it in registers: inside the build it reloaded its arrays from the
// stack at every leaf.)
struct WalkFrame {
  const int32_t* next;
  const int32_t* end;
  uint32_t* first;
  int32_t depth;
};

[[gnu::noinline]] std::pair<uint32_t*, RtNode*> walk(const int32_t* records, int32_t n, uint32_t root, WalkFrame* frame,
                                                     uint32_t* leaves, RtNode* nodes_out) {
  const uint32_t un = static_cast<uint32_t>(n);
  uint32_t* lp = leaves;
  RtNode* op = nodes_out;
  WalkFrame* fp = frame;
  const int32_t* next = records + root + 2;
  const int32_t* end = next + records[root + 1];
  uint32_t* first = leaves;
  int32_t d = records[root];
  for (;;) {
    if (next < end) {
      const uint32_t c = static_cast<uint32_t>(*next++);
      if (c < un) {
        *lp++ = c;
        continue;
      }
      *fp++ = WalkFrame{next, end, first, d};
      const int32_t* const record = records + (c - un);
      next = record + 2;
      end = next + record[1];
      first = lp;
      d = record[0];
      continue;
    }
    if (fp == frame) break;  // the root, which is no node of the list
    // Field by field: as whole records, the compiler took the frame through
    // the stack and built the node in vector registers.
    --fp;
    op->depth = static_cast<uint32_t>(d);
    op->parent_depth = static_cast<uint32_t>(fp->depth);
    op->leaf_lo = static_cast<uint32_t>(first - leaves);
    op->count = static_cast<uint32_t>(lp - first);
    ++op;
    next = fp->next;
    end = fp->end;
    first = fp->first;
    d = fp->depth;
  }
  return {lp, op};
}

// A fresh block of `ints` ints whose first `dense` ints hold what a build
// fills (rows 0-8: the arrays of the text's length and the results, some two
// thirds of them touched; the stacks behind are sized for the worst case and
// touch a page or two).  The first touch of every 4 KiB page is a fault, some
// 2 us each on the machines this runs on, zeroing included: 48 KiB of code
// makes some 280 of them, a tenth of the build.  So when the dense rows come
// to 1 MiB or more, the block is mapped at a 2 MiB boundary and the dense
// rows, rounded to the nearest 2 MiB, are asked to be 2 MiB pages: one fault
// each, and a whole page zeroed at once, about 60% of the time of the 280
// small pages.  (A huge page costs as much as some 190 small ones, which a
// build touches from about 1 MiB of dense rows on.)  madvise is a request:
// where the system has no huge page to give, the pages are ordinary ones and
// nothing else changes.  A smaller block comes from new[] (its memory may
// have been touched before).
void new_block(RepeatTree* t, size_t ints, size_t dense) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  t->block.reset();
  t->block_ints = 0;
  const size_t huge = (dense * sizeof(int32_t) + HUGE_PAGE / 2) & ~(HUGE_PAGE - 1);
  if (huge == 0) {
    t->block = std::unique_ptr<int32_t[], RtBlockFree>(new int32_t[ints]);
    t->block_ints = ints;
    return;
  }
  // Whole pages, so that the unmapping of the stretch behind it starts on
  // a page boundary (munmap refuses any other start).
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (std::max(ints * sizeof(int32_t), huge) + page - 1) & ~(page - 1);
  void* const mem = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  // Only the aligned stretch is kept; the rest goes back at once.
  char* const base = static_cast<char*>(mem);
  char* const start =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + HUGE_PAGE - 1) & ~uintptr_t{HUGE_PAGE - 1});
  if (start != base) munmap(base, static_cast<size_t>(start - base));
  munmap(start + bytes, static_cast<size_t>(base + HUGE_PAGE - start));
#ifdef MADV_HUGEPAGE
  madvise(start, huge, MADV_HUGEPAGE);
#endif
  t->block = std::unique_ptr<int32_t[], RtBlockFree>(reinterpret_cast<int32_t*>(start), RtBlockFree{bytes});
  t->block_ints = ints;
}

// The build of a text of n symbols, given as int32 values (text) or as bytes
// with the terminator implied (bytes).
void build(RepeatTree* t, int32_t n, const int32_t* text, const uint8_t* bytes) {
  // The block, in rows of N ints (see the table at the top); not cleared,
  // so that pages a build does not need are never touched.
  const size_t N = (static_cast<size_t>(n) + 2) & ~size_t{1};
  if (t->block_ints < 17 * N) new_block(t, 17 * N, 9 * N);
  int32_t* const a = t->block.get();
  int32_t* const sa = a;
  int32_t* const plcp = a + N;
  int32_t* const scratch = a + 6 * N;
  uint8_t* const types = reinterpret_cast<uint8_t*>(a + 4 * N) + 2;
  int32_t* const s = a + 5 * N;
  int32_t* const lcp = a + 4 * N;
  int32_t* const records = a + 5 * N;
  uint64_t* const pending = reinterpret_cast<uint64_t*>(a + 9 * N);
  OpenInterval* const open = reinterpret_cast<OpenInterval*>(a + 13 * N);
  uint32_t* const leaves = reinterpret_cast<uint32_t*>(lcp);
  RtNode* const nodes_out = reinterpret_cast<RtNode*>(a);
  WalkFrame* const frame = reinterpret_cast<WalkFrame*>(a + 9 * N);
  static_assert(sizeof(RtNode) == 4 * sizeof(int32_t) && alignof(RtNode) == alignof(int32_t));
  static_assert(sizeof(WalkFrame) <= 8 * sizeof(int32_t) && alignof(WalkFrame) <= 8);

  // 1 and 2: the dense text and its suffix array.
  // (The renumbering table, which the first pass reads while it counts the
  // symbols into the buckets, lies behind the buckets' rows.)
  FirstSymbols from;
  const int32_t k = text ? renumber(text, n, s, a + 11 * N, 4 * N, &from) : renumber_bytes(bytes, n, s);
  if (bytes && bytes_direct(n)) from.bytes = bytes;
  types[-2] = types[-1] = 0;
  suffix_array(s, sa, n, k, scratch, types, plcp, from, plcp);

  // 3: plcp[p] = lcp of suffix p with the suffix before it in sa (0 for the
  // first, the terminator).
  // The suffix sort has left plcp[sa[i]] = sa[i - 1] for i > 0.  sa[0] is
  // the terminator's suffix, n - 1, the last one: every position before it
  // has a suffix before it in sa.
  // (On pointers: with indexes the compiler sign-extended and added at every
  // step.)
  int32_t l = 0;
  for (int32_t p = 0; p < n - 1; ++p) {
    const int32_t* const at = s + p;
    const int32_t* x = at + l;
    const int32_t* y = s + plcp[p] + l;
    // The unique last symbol stops the comparison inside the text.
    while (*x == *y) ++x, ++y;
    l = static_cast<int32_t>(x - at);
    plcp[p] = l;
    l -= l > 0;
  }
  plcp[n - 1] = 0;

  // 4: the lcp-intervals.  At the boundary between sa[i - 1] and sa[i] the
  // intervals deeper than the lcp l there close, and one opens when l is
  // deeper than the innermost open one; sa[i - 1] belongs to the deeper of
  // the intervals on its two sides.
  // A closing interval's children are the top of the child stack: sorted by
  // descending rank they become the children of its record, and the node
  // itself a child of the interval around it.
  // The lcp values in array order first: a gather without branches, whose
  // scattered loads overlap, where inside the stack pass each one waited for
  // the branches before it.  It goes over the suffix types, the records over
  // the dense text, both done with; the leaves take the lcp's row in the walk.
  // The innermost open interval lives in locals (the stores to the records
  // could otherwise alias it and force it back to memory at every
  // step); open[] holds the ones around it.  A last lcp of -1 closes the
  // root inside the pass, against a bottom entry of depth -1 that nothing
  // reads.
  for (int32_t i = 1; i < n; ++i) lcp[i] = plcp[sa[i]];
  lcp[n] = -1;
  uint32_t root = 0;
  const int32_t nodes = intervals(sa, lcp, n, pending, open, records, &root, t->sort_scratch);

  // 5: the walk.
  const auto [leaves_end, nodes_end] = walk(records, n, root, frame, leaves, nodes_out);
  const uint32_t nleaves = static_cast<uint32_t>(leaves_end - leaves);
  const uint32_t nout = static_cast<uint32_t>(nodes_end - nodes_out);
  UTIL_ASSERT(nleaves == static_cast<uint32_t>(n) && nout == static_cast<uint32_t>(nodes - 1), UNIT);
  t->leaves = std::span<const uint32_t>(leaves, nleaves);
  t->nodes = std::span<const RtNode>(nodes_out, nout);
}

}  // namespace

void RtBlockFree::operator()(int32_t* block) const {
  if (mapped)
    munmap(block, mapped);
  else
    delete[] block;
}

void repeattree_build(RepeatTree* t, const int32_t* text, int32_t textLen) {
  UTIL_ASSERT(t && text, UNIT);
  // Ranks go up to 2 x textLen and child names (unsigned) to 5 x textLen.
  UTIL_ASSERT(textLen > 0 && textLen <= INT32_MAX / 4, UNIT);
  build(t, textLen, text, nullptr);
}

void repeattree_build_bytes(RepeatTree* t, const uint8_t* bytes, int32_t length) {
  UTIL_ASSERT(t && (bytes || length == 0), UNIT);
  UTIL_ASSERT(length >= 0 && length < INT32_MAX / 4, UNIT);
  build(t, length + 1, nullptr, bytes);
}
