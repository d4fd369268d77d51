// The suffix tree's walk from a suffix array (see repeattree.h for the rank
// rule and why it gives the tree's order).
//
// The build runs in five steps over flat arrays:
//   1. the symbols renumbered densely, the last one to 0 (the smallest, as
//      induced sorting wants its sentinel);
//   2. the suffix array by induced sorting;
//   3. the lcp array (Kasai's method in its permuted form: the lcp of every
//      suffix with the one before it in the array, in text order, where each
//      value is at least the previous one less one);
//   4. the lcp-intervals bottom-up with a stack: every internal node's string
//      depth, its parent, and the two smallest suffixes among its children's
//      smallest ones, which give its rank;
//   5. the child lists by descending rank, then the depth-first walk.
//
// All arrays come out of one int32 block, reused from step to step so that a
// build touches some 36 bytes per symbol rather than twice that:
//
//   a       2N   suffix array | dense text, later lcp  -> ranks -> walk stack
//   x        N   permuted lcp                          -> parent of each leaf
//   depth    N   (step 2: bucket scratch, four rows)      node string depth
//   low      N                                            smallest suffix  -> child list ends
//   second   N                                            second smallest  -> first leaf
//   parent   N                                            parent node
//   child   2N   interval stack                        -> child lists
//
// with N = textLen + 1.  Nodes are numbered in the order the stack opens
// them, the root 0; a child list names a leaf by its suffix start p < n and
// an internal node v as n + v.
#include "util/repeattree.h"

#include <algorithm>
#include <climits>

#include "util/uassert.h"

namespace {

constexpr const char* UNIT = "util\\repeattree";

// ---------------------------------------------------------------------------
// Suffix array by induced sorting.  s holds n symbols below k, the last one 0
// and unique.  t receives the suffix types (1: S, smaller than the suffix
// after it; 0: L), bkt k bucket pointers; the recursion takes its own scratch
// behind both (at most n more of each).

bool is_lms(const uint8_t* t, int32_t i) { return i > 0 && t[i] && !t[i - 1]; }

// The first slot of every symbol's bucket, or one past its last.
void bucket_bounds(const int32_t* s, int32_t n, int32_t k, int32_t* bkt, bool ends) {
  std::fill(bkt, bkt + k, 0);
  for (int32_t i = 0; i < n; ++i) bkt[s[i]]++;
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    const int32_t size = bkt[c];
    sum += size;
    bkt[c] = ends ? sum : sum - size;
  }
}

// From the LMS suffixes in place: the L suffixes left to right at their
// buckets' fronts, then the S suffixes right to left at their ends.
void induce(const int32_t* s, int32_t* sa, const uint8_t* t, int32_t n, int32_t k, int32_t* bkt) {
  bucket_bounds(s, n, k, bkt, false);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = sa[i] - 1;
    if (sa[i] > 0 && !t[j]) sa[bkt[s[j]]++] = j;
  }
  bucket_bounds(s, n, k, bkt, true);
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t j = sa[i] - 1;
    if (sa[i] > 0 && t[j]) sa[--bkt[s[j]]] = j;
  }
}

void suffix_array(const int32_t* s, int32_t* sa, int32_t n, int32_t k, int32_t* bkt, uint8_t* t) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  t[n - 1] = 1;
  for (int32_t i = n - 2; i >= 0; --i) t[i] = s[i] < s[i + 1] || (s[i] == s[i + 1] && t[i + 1]);

  // Sort the LMS substrings: the LMS positions at their buckets' ends, induced.
  bucket_bounds(s, n, k, bkt, true);
  std::fill(sa, sa + n, -1);
  for (int32_t i = 1; i < n; ++i)
    if (is_lms(t, i)) sa[--bkt[s[i]]] = i;
  induce(s, sa, t, n, k, bkt);

  // Name them: equal substrings (same symbols and types up to the next LMS
  // position) share a name.  LMS positions are two apart at least, so p / 2
  // gives each a slot of its own behind the n1 sorted ones.
  int32_t n1 = 0;
  for (int32_t i = 0; i < n; ++i)
    if (is_lms(t, sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, -1);
  int32_t names = 0, prev = -1;
  for (int32_t i = 0; i < n1; ++i) {
    const int32_t pos = sa[i];
    bool differ = prev < 0;
    // The unique last symbol ends every comparison before the text ends.
    for (int32_t d = 0; !differ; ++d) {
      if (s[pos + d] != s[prev + d] || t[pos + d] != t[prev + d])
        differ = true;
      else if (d > 0 && (is_lms(t, pos + d) || is_lms(t, prev + d)))
        break;
    }
    if (differ) {
      names++;
      prev = pos;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= n1; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];

  // The reduced text of names, sorted by recursion unless all differ.
  int32_t* s1 = sa + n - n1;
  if (names < n1) {
    suffix_array(s1, sa, n1, names, bkt + k, t + n);
  } else {
    for (int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }

  // The LMS suffixes in their final order at the buckets' ends, induced.
  bucket_bounds(s, n, k, bkt, true);
  for (int32_t i = 1, j = 0; i < n; ++i)
    if (is_lms(t, i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; ++i) sa[i] = s1[sa[i]];
  std::fill(sa + n1, sa + n, -1);
  for (int32_t i = n1 - 1; i >= 0; --i) {
    const int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[s[j]]] = j;
  }
  induce(s, sa, t, n, k, bkt);
}

// ---------------------------------------------------------------------------

// text renumbered into s: the last symbol 0, the others 1.. in value order;
// answers the number of distinct symbols.  A value range up to a few times
// the length is counted out in a table (the bytes of the ordinary run, the
// instruction numbers of the strong mode); a sparser one is sorted.
int32_t renumber(const int32_t* text, int32_t n, int32_t* s, int32_t* scratch, size_t scratch_len) {
  s[n - 1] = 0;
  if (n == 1) return 1;
  int32_t lo = text[0], hi = text[0];
  for (int32_t i = 0; i < n - 1; ++i) {
    lo = std::min(lo, text[i]);
    hi = std::max(hi, text[i]);
  }
  const int64_t range = static_cast<int64_t>(hi) - lo + 1;
  if (range <= static_cast<int64_t>(scratch_len)) {
    int32_t* code = scratch;
    std::fill(code, code + range, 0);
    for (int32_t i = 0; i < n - 1; ++i) code[text[i] - lo] = 1;
    int32_t next = 1;
    for (int64_t v = 0; v < range; ++v)
      if (code[v]) code[v] = next++;
    for (int32_t i = 0; i < n - 1; ++i) s[i] = code[text[i] - lo];
    return next;
  }
  std::vector<int32_t> values(text, text + n - 1);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (int32_t i = 0; i < n - 1; ++i)
    s[i] = 1 + static_cast<int32_t>(std::lower_bound(values.begin(), values.end(), text[i]) - values.begin());
  return 1 + static_cast<int32_t>(values.size());
}

// The smallest and second smallest suffix offered to a node so far.
void offer(int32_t* low, int32_t* second, int32_t v, int32_t p) {
  if (p < low[v]) {
    second[v] = low[v];
    low[v] = p;
  } else if (p < second[v]) {
    second[v] = p;
  }
}

}  // namespace

void repeattree_build(RepeatTree* t, const int32_t* text, int32_t textLen) {
  UTIL_ASSERT(t && text, UNIT);
  // Ranks go up to 2 x textLen and node names to textLen + nodes.
  UTIL_ASSERT(textLen > 0 && textLen <= INT32_MAX / 4, UNIT);
  const int32_t n = textLen;
  const int32_t last = text[n - 1];
  for (int32_t i = 0; i < n - 1; ++i) UTIL_ASSERT(text[i] != last, UNIT);

  const size_t N = static_cast<size_t>(n) + 1;
  t->work.resize(9 * N);
  int32_t* const a = t->work.data();
  int32_t* const sa = a;
  int32_t* const s = a + N;
  int32_t* const x = a + 2 * N;
  int32_t* const depth = a + 3 * N;
  int32_t* const low = a + 4 * N;
  int32_t* const second = a + 5 * N;
  int32_t* const parent = a + 6 * N;
  int32_t* const child = a + 7 * N;

  // 1 and 2: the dense text and its suffix array; the four node rows are
  // the scratch (k + n bucket slots at most, over all levels).
  const int32_t k = renumber(text, n, s, depth, 4 * N);
  t->types.resize(2 * N);
  suffix_array(s, sa, n, k, depth, t->types.data());

  // 3: x[p] = lcp of suffix p with the suffix before it in sa (0 for the
  // first), then lcp[i] = x[sa[i]] over the dense text, which is done with.
  x[sa[0]] = -1;
  for (int32_t i = 1; i < n; ++i) x[sa[i]] = sa[i - 1];
  for (int32_t p = 0, l = 0; p < n; ++p) {
    const int32_t q = x[p];
    if (q < 0) {
      x[p] = l = 0;
      continue;
    }
    // The unique last symbol stops the comparison inside the text.
    while (s[p + l] == s[q + l]) ++l;
    x[p] = l;
    if (l > 0) --l;
  }
  int32_t* const lcp = s;
  for (int32_t i = 1; i < n; ++i) lcp[i] = x[sa[i]];
  int32_t* const leaf_parent = x;

  // 4: the lcp-intervals.  At the boundary between sa[i - 1] and sa[i], the
  // intervals deeper than lcp[i] close (each becomes a child of the deepest
  // open one, or of the interval that opens here), and one opens when
  // lcp[i] is deeper than the innermost open one.  sa[i - 1] hangs from the
  // deeper of the intervals on its two sides.
  int32_t* const stack = child;
  int32_t nodes = 1, sp = 1, top = 0;
  stack[0] = 0;
  depth[0] = 0;
  low[0] = second[0] = INT32_MAX;
  parent[0] = -1;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t l = i < n ? lcp[i] : 0;
    const int32_t leaf = sa[i - 1];
    bool leaf_open = true;
    if (l <= depth[top]) {
      leaf_parent[leaf] = top;
      offer(low, second, top, leaf);
      leaf_open = false;
    }
    int32_t closed = -1;
    while (l < depth[top]) {
      const int32_t v = top;
      top = stack[--sp - 1];
      if (l <= depth[top]) {
        parent[v] = top;
        offer(low, second, top, low[v]);
      } else {
        closed = v;
      }
    }
    if (l > depth[top]) {
      const int32_t w = nodes++;
      depth[w] = l;
      low[w] = second[w] = INT32_MAX;
      stack[sp++] = top = w;
      if (closed >= 0) {
        parent[closed] = w;
        offer(low, second, w, low[closed]);
      }
      if (leaf_open) {
        leaf_parent[leaf] = w;
        offer(low, second, w, leaf);
      }
    }
  }
  UTIL_ASSERT(sp == 1 && nodes <= n, UNIT);

  // 5: every node but the root at its rank, then the ranks from the bottom
  // fill each child list from its end, so that it reads in descending rank.
  // Two nodes of one rank would mean the rank rule does not hold.
  int32_t* const by_rank = a;  // 2 x n slots over the suffix array and lcp
  std::fill(by_rank, by_rank + 2 * static_cast<size_t>(n), -1);
  for (int32_t p = 0; p < n; ++p) by_rank[2 * p + 1] = p;
  for (int32_t v = 1; v < nodes; ++v) {
    UTIL_ASSERT(second[v] < n && by_rank[2 * second[v]] == -1, UNIT);
    by_rank[2 * second[v]] = n + v;
  }
  int32_t* const end = low;  // end[v]: one past v's list; end[nodes]: total
  std::fill(end, end + nodes + 1, 0);
  for (int32_t p = 0; p < n; ++p) end[leaf_parent[p]]++;
  for (int32_t v = 1; v < nodes; ++v) end[parent[v]]++;
  for (int32_t v = 0, sum = 0; v <= nodes; ++v) end[v] = sum += end[v];
  for (int32_t r = 0; r < 2 * n; ++r) {
    const int32_t node = by_rank[r];
    if (node < 0) continue;
    const int32_t p = node < n ? leaf_parent[node] : parent[node - n];
    child[--end[p]] = node;
  }
  // Now end[v] is the start of v's list and end[v + 1] its end.
  int32_t* const next = by_rank;  // walk stack: node, next child
  int32_t* const leaf_lo = second;
  t->leaves.clear();
  t->leaves.reserve(static_cast<size_t>(n));
  t->nodes.clear();
  t->nodes.reserve(static_cast<size_t>(nodes - 1));
  sp = 0;
  next[0] = 0;
  next[1] = end[0];
  leaf_lo[0] = 0;
  sp = 1;
  while (sp > 0) {
    int32_t* f = next + 2 * (sp - 1);
    const int32_t v = f[0];
    if (f[1] < end[v + 1]) {
      const int32_t c = child[f[1]++];
      if (c < n) {
        t->leaves.push_back(static_cast<uint32_t>(c));
        continue;
      }
      const int32_t w = c - n;
      leaf_lo[w] = static_cast<int32_t>(t->leaves.size());
      f += 2;
      f[0] = w;
      f[1] = end[w];
      sp++;
      continue;
    }
    sp--;
    if (v == 0) continue;
    const uint32_t lo = static_cast<uint32_t>(leaf_lo[v]);
    t->nodes.push_back(RtNode{static_cast<uint32_t>(depth[v]), static_cast<uint32_t>(depth[parent[v]]), lo,
                              static_cast<uint32_t>(t->leaves.size()) - lo});
  }
  UTIL_ASSERT(t->leaves.size() == static_cast<size_t>(n) && t->nodes.size() == static_cast<size_t>(nodes - 1), UNIT);
}
