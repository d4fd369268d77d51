// SuffixTree: exact numbering on small texts, the checks that stop it, and a
// randomised comparison with brute force and with a suffix array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "util/arena.h"
#include "util/suffixtree.h"

namespace {

struct Child {
  int32_t id, dst, first, last;
  bool operator==(const Child&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Child& c) {
  return os << c.id << " -> " << c.dst << ", " << c.first << "-" << c.last;
}

std::vector<Child> children(const SuffixTree* t, int32_t node) {
  std::vector<Child> out;
  StEdgeIter it;
  for (suffixtree_edges_begin(&it, t, node); suffixtree_edges_valid(&it); suffixtree_edges_next(&it)) {
    out.push_back({it.edge, it.dst_node, it.first, it.last});
    EXPECT_EQ(suffixtree_edge_dst(t, it.edge), it.dst_node);
  }
  return out;
}

std::vector<int32_t> links(const SuffixTree* t) {
  std::vector<int32_t> out;
  for (int32_t n = 0; n < t->nodeCount; n++) out.push_back(t->nodes[n].suffix_link);
  return out;
}

class SuffixTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { diag_reset(); }
};

TEST_F(SuffixTreeTest, OneSymbol) {
  const int32_t text[] = {5};
  SuffixTree* t = suffixtree_create(nullptr, text, 1);
  EXPECT_EQ(t->nodeCount, 2);
  EXPECT_EQ(t->edgeCount, 1);
  EXPECT_EQ(children(t, 0), (std::vector<Child>{{0, 1, 0, 0}}));
  EXPECT_TRUE(children(t, 1).empty());
  suffixtree_destroy(t);
}

TEST_F(SuffixTreeTest, NumberingOfTwoRepeats) {
  const int32_t text[] = {1, 2, 1, 2, 9};
  SuffixTree* t = suffixtree_create(nullptr, text, 5);
  EXPECT_EQ(t->nodeCount, 8);
  EXPECT_EQ(t->edgeCount, 7);
  EXPECT_EQ(t->edgeUsed, 7);
  EXPECT_EQ(children(t, 0), (std::vector<Child>{{6, 7, 4, 4}, {1, 5, 1, 1}, {0, 3, 0, 1}}));
  EXPECT_EQ(children(t, 3), (std::vector<Child>{{3, 4, 4, 4}, {2, 1, 2, 4}}));
  EXPECT_EQ(children(t, 5), (std::vector<Child>{{5, 6, 4, 4}, {4, 2, 2, 4}}));
  for (int32_t leaf : {1, 2, 4, 6, 7}) EXPECT_TRUE(children(t, leaf).empty()) << leaf;
  EXPECT_EQ(links(t), (std::vector<int32_t>{-1, -1, -1, 5, -1, 0, -1, -1}));
  suffixtree_destroy(t);
}

TEST_F(SuffixTreeTest, NumberingOfARun) {
  const int32_t text[] = {7, 7, 7, 0};
  Arena* arena = arena_create();
  SuffixTree* t = suffixtree_create(arena, text, 4);
  EXPECT_FALSE(t->owns_arena);
  EXPECT_EQ(t->nodeCount, 7);
  EXPECT_EQ(t->edgeCount, 6);
  EXPECT_EQ(children(t, 0), (std::vector<Child>{{5, 6, 3, 3}, {0, 4, 0, 0}}));
  EXPECT_EQ(children(t, 4), (std::vector<Child>{{4, 5, 3, 3}, {3, 2, 1, 1}}));
  EXPECT_EQ(children(t, 2), (std::vector<Child>{{2, 3, 3, 3}, {1, 1, 2, 3}}));
  EXPECT_EQ(links(t), (std::vector<int32_t>{-1, -1, 4, -1, 0, -1, -1}));
  arena_destroy(arena);
}

TEST_F(SuffixTreeTest, CursorAtALeafIsAtTheEnd) {
  const int32_t text[] = {1, 2, 1, 2, 9};
  SuffixTree* t = suffixtree_create(nullptr, text, 5);
  StEdgeIter it;
  suffixtree_edges_begin(&it, t, 7);
  EXPECT_EQ(suffixtree_edges_valid(&it), 0);
  EXPECT_EQ(it.edge, -1);
  EXPECT_EQ(it.dst_node, -1);
  EXPECT_EQ(it.first, -1);
  EXPECT_EQ(it.last, -1);
  suffixtree_edges_next(&it);  // stays at the end
  EXPECT_EQ(suffixtree_edges_valid(&it), 0);
  // A record never handed out leads nowhere.
  EXPECT_EQ(suffixtree_edge_dst(t, t->edgeAlloc - 1), ST_INVALID_NODE);
  suffixtree_destroy(t);
}

TEST_F(SuffixTreeTest, StatisticsReport) {
  const int32_t text[] = {1, 2, 1, 2, 9};
  SuffixTree* t = suffixtree_create(nullptr, text, 5);
  testing::internal::CaptureStderr();
  suffixtree_stats(t);
  std::string err = testing::internal::GetCapturedStderr();
  // A split deletes an edge and re-inserts its key at once, so the marker is
  // taken again and no deleted entry remains; the table never grew.
  const std::string head =
      " textlen=5, edges=7, nodes=8\n"
      " 7 entries (7 valid) of 16 slots (43.8% full)\n";
  ASSERT_EQ(err.substr(0, head.size()), head);
  unsigned probes = 0, accesses = 0;
  double avg = 0;
  int used = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + head.size(), " %u probes in %u accesses (avg %lf p/a)%n", &probes,
                        &accesses, &avg, &used),
            3)
      << err;
  EXPECT_EQ(err.substr(head.size() + used), "\n");  // and no third line
  EXPECT_GE(probes, accesses);
  suffixtree_destroy(t);
}

TEST(SuffixTreeDeath, FaultyArgumentsStop) {
  const int32_t text[] = {1, 2, 1};
  EXPECT_DEATH(suffixtree_create(nullptr, text, 0), "Assertion failed: textLen, file util\\\\suffixtree, line");
  EXPECT_DEATH(suffixtree_create(nullptr, text, 3), "Assertion failed: text\\[ii\\] != last, file util\\\\suffixtree");
  const int32_t good[] = {1, 2, 3};
  SuffixTree* t = suffixtree_create(nullptr, good, 3);
  const char* dst_check = "Assertion failed: t && eid >= 0 && eid < t->edgeAlloc, file util\\\\suffixtree";
  EXPECT_DEATH(suffixtree_edge_dst(t, -1), dst_check);
  EXPECT_DEATH(suffixtree_edge_dst(t, t->edgeAlloc), dst_check);
  EXPECT_DEATH(suffixtree_edge_dst(nullptr, 0), dst_check);
  StEdgeIter it;
  EXPECT_DEATH(suffixtree_edges_begin(nullptr, t, 0), "Assertion failed: ei && t, file");
  EXPECT_DEATH(suffixtree_edges_begin(&it, t, t->nodeCount), "Assertion failed: n >= 0 && n < t->nodeCount, file");
  EXPECT_DEATH(suffixtree_edges_valid(nullptr), "Assertion failed: i, file");
  EXPECT_DEATH(suffixtree_edges_next(nullptr), "Assertion failed: ei, file");
  suffixtree_destroy(t);
}

// ---------------------------------------------------------------------------
// Randomised comparison.
//
// The oracle is a suffix array built by prefix doubling, with its LCP array
// (Kasai) and polynomial hashes of the text's prefixes.  In the suffix array
// the occurrences of a string are one interval of ranks, so an internal node
// with L leaves, string depth d and leaf ranks lo..hi is right exactly when
// hi - lo + 1 == L, the minimum LCP inside the interval is d (the leaves
// share d symbols and branch after them) and the LCPs at both borders are
// below d (no other suffix starts with the string).  Every string that occurs
// twice is a prefix of the common prefix of two neighbours in the suffix
// array, and that common prefix must be an internal node's string.  Small
// texts are also checked by counting occurrences directly.

constexpr uint64_t MOD = (1ull << 61) - 1;

uint64_t mulmod(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  uint64_t r = static_cast<uint64_t>(p >> 61) + static_cast<uint64_t>(p & MOD);
  return r >= MOD ? r - MOD : r;
}

struct Oracle {
  const std::vector<int32_t>& text;
  int n;
  std::vector<int> sa, rank, lcp;            // lcp[i] = LCP(sa[i-1], sa[i]); lcp[0] = 0
  std::vector<std::vector<int>> sparse;      // range minimum over lcp
  std::vector<uint64_t> prefix, power;

  explicit Oracle(const std::vector<int32_t>& t) : text(t), n(static_cast<int>(t.size())) {
    sa.resize(n);
    rank.resize(n);
    std::vector<int32_t> values(text);
    std::sort(values.begin(), values.end());
    for (int i = 0; i < n; i++)
      rank[i] = static_cast<int>(std::lower_bound(values.begin(), values.end(), text[i]) - values.begin());
    for (int i = 0; i < n; i++) sa[i] = i;
    std::vector<int> next(n);
    for (int k = 1;; k *= 2) {
      auto key = [&](int i) { return std::make_pair(rank[i], i + k < n ? rank[i + k] : -1); };
      std::sort(sa.begin(), sa.end(), [&](int a, int b) { return key(a) < key(b); });
      next[sa[0]] = 0;
      for (int i = 1; i < n; i++) next[sa[i]] = next[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]) ? 1 : 0);
      rank = next;
      if (rank[sa[n - 1]] == n - 1) break;
    }
    lcp.assign(n, 0);
    for (int i = 0, h = 0; i < n; i++) {
      if (rank[i] == 0) {
        h = 0;
        continue;
      }
      int j = sa[rank[i] - 1];
      while (i + h < n && j + h < n && text[i + h] == text[j + h]) h++;
      lcp[rank[i]] = h;
      if (h > 0) h--;
    }
    sparse.push_back(lcp);
    for (int w = 1; 2 * w <= n; w *= 2) {
      const std::vector<int>& prev = sparse.back();
      std::vector<int> row(n - 2 * w + 1);
      for (int i = 0; i + 2 * w <= n; i++) row[i] = std::min(prev[i], prev[i + w]);
      sparse.push_back(row);
    }
    const uint64_t base = 1000003;
    prefix.assign(n + 1, 0);
    power.assign(n + 1, 1);
    for (int i = 0; i < n; i++) {
      prefix[i + 1] = (mulmod(prefix[i], base) + static_cast<uint32_t>(text[i]) + 1ull) % MOD;
      power[i + 1] = mulmod(power[i], base);
    }
  }

  int min_lcp(int lo, int hi) const {  // minimum of lcp[lo..hi], lo <= hi
    int level = 31 - __builtin_clz(static_cast<unsigned>(hi - lo + 1));
    return std::min(sparse[level][lo], sparse[level][hi - (1 << level) + 1]);
  }

  uint64_t hash(int pos, int len) const {
    return (prefix[pos + len] + MOD - mulmod(prefix[pos], power[len])) % MOD;
  }
};

int naive_count(const std::vector<int32_t>& text, int pos, int len) {
  int count = 0;
  for (size_t p = 0; p + len <= text.size(); p++)
    if (std::equal(text.begin() + p, text.begin() + p + len, text.begin() + pos)) count++;
  return count;
}

void check_tree(const std::vector<int32_t>& text, const std::string& what) {
  SCOPED_TRACE(what + ", length " + std::to_string(text.size()));
  const int n = static_cast<int>(text.size());
  SuffixTree* t = suffixtree_create(nullptr, text.data(), n);
  const int nodes = t->nodeCount;
  ASSERT_LE(nodes, 2 * n);
  ASSERT_EQ(t->edgeCount, nodes - 1);
  ASSERT_EQ(t->edgeUsed, nodes - 1);

  // Walk the tree from the root: string depth, parent, children per node.
  std::vector<int> depth(nodes, -1), parent(nodes, -1), nchildren(nodes, 0), order;
  std::vector<int> leaves(nodes, 0), lo(nodes, n), hi(nodes, -1), pos(nodes, -1);
  std::vector<int> label_first(nodes, -1), label_last(nodes, -1);  // of the edge into a node
  Oracle oracle(text);
  std::vector<int> stack{0};
  depth[0] = 0;
  while (!stack.empty()) {
    int v = stack.back();
    stack.pop_back();
    order.push_back(v);
    std::set<int32_t> first_syms;
    StEdgeIter it;
    for (suffixtree_edges_begin(&it, t, v); suffixtree_edges_valid(&it); suffixtree_edges_next(&it)) {
      ASSERT_TRUE(it.dst_node > 0 && it.dst_node < nodes);
      ASSERT_EQ(depth[it.dst_node], -1) << "node reached twice: " << it.dst_node;
      ASSERT_TRUE(it.first >= 0 && it.first <= it.last && it.last < n);
      ASSERT_TRUE(first_syms.insert(text[it.first]).second) << "two children begin alike at " << v;
      ASSERT_EQ(t->edges[it.edge].first_sym, text[it.first]);
      depth[it.dst_node] = depth[v] + (it.last - it.first + 1);
      parent[it.dst_node] = v;
      label_first[it.dst_node] = it.first;
      label_last[it.dst_node] = it.last;
      nchildren[v]++;
      stack.push_back(it.dst_node);
    }
  }
  ASSERT_EQ(static_cast<int>(order.size()), nodes) << "every node hangs in the tree once";

  // Leaves: one per suffix.  Then aggregate leaf counts and rank ranges up.
  std::vector<bool> suffix_seen(n, false);
  int leaf_count = 0;
  for (int i = nodes - 1; i >= 0; i--) {
    int v = order[i];
    if (nchildren[v] == 0) {
      int p = n - depth[v];
      ASSERT_TRUE(p >= 0 && p < n && !suffix_seen[p]);
      suffix_seen[p] = true;
      leaf_count++;
      leaves[v] = 1;
      lo[v] = hi[v] = oracle.rank[p];
      pos[v] = p;
      ASSERT_EQ(t->nodes[v].suffix_link, -1);
    }
    if (v != 0) {
      int u = parent[v];
      leaves[u] += leaves[v];
      lo[u] = std::min(lo[u], lo[v]);
      hi[u] = std::max(hi[u], hi[v]);
      pos[u] = pos[v];
    }
  }
  ASSERT_EQ(leaf_count, n);
  ASSERT_EQ(leaves[0], n);
  ASSERT_EQ(t->nodes[0].suffix_link, -1);

  std::set<std::pair<int, uint64_t>> internal;  // (depth, hash) of every internal node's string
  for (int v = 1; v < nodes; v++) {
    // The edge into v spells the continuation of one of v's suffixes.
    int u = parent[v];
    int len = label_last[v] - label_first[v] + 1;
    ASSERT_EQ(oracle.hash(pos[v] + depth[u], len), oracle.hash(label_first[v], len)) << "label of node " << v;
    if (nchildren[v] == 0) {
      ASSERT_EQ(label_last[v], n - 1);
      continue;
    }
    const int d = depth[v];
    ASSERT_GE(nchildren[v], 2) << "node " << v;
    // Occurs exactly as often as it has leaves.
    ASSERT_EQ(hi[v] - lo[v] + 1, leaves[v]) << "node " << v;
    ASSERT_EQ(oracle.min_lcp(lo[v] + 1, hi[v]), d) << "node " << v;
    ASSERT_TRUE(lo[v] == 0 || oracle.lcp[lo[v]] < d) << "node " << v;
    ASSERT_TRUE(hi[v] == n - 1 || oracle.lcp[hi[v] + 1] < d) << "node " << v;
    // The suffix link leads to the same string without its first symbol.
    int w = t->nodes[v].suffix_link;
    ASSERT_TRUE(w >= 0 && w < nodes && (w == 0 || nchildren[w] > 0)) << "link of node " << v;
    ASSERT_EQ(depth[w], d - 1) << "link of node " << v;
    ASSERT_EQ(oracle.hash(pos[w], d - 1), oracle.hash(pos[v] + 1, d - 1)) << "link of node " << v;
    internal.insert({d, oracle.hash(pos[v], d)});
  }
  // Every repeated string is a prefix of an internal node's string.
  for (int i = 1; i < n; i++) {
    int l = oracle.lcp[i];
    if (l > 0) {
      ASSERT_TRUE(internal.count({l, oracle.hash(oracle.sa[i], l)})) << "repeat at " << oracle.sa[i];
    }
  }

  if (n <= 64) {
    // Brute force: count every node's string and every substring directly.
    for (int v = 1; v < nodes; v++)
      if (nchildren[v] > 0) {
        ASSERT_EQ(naive_count(text, pos[v], depth[v]), leaves[v]) << "node " << v;
      }
    for (int p = 0; p < n; p++) {
      for (int len = 1; p + len <= n; len++) {
        if (naive_count(text, p, len) < 2) break;
        bool prefix_of_node = false;
        for (int v = 1; v < nodes && !prefix_of_node; v++)
          prefix_of_node = nchildren[v] > 0 && depth[v] >= len &&
                           std::equal(text.begin() + p, text.begin() + p + len, text.begin() + pos[v]);
        ASSERT_TRUE(prefix_of_node) << "substring at " << p << " of length " << len;
      }
    }
  }
  suffixtree_destroy(t);
}

// Random symbols below `alphabet`, then a unique terminator.
std::vector<int32_t> random_text(std::mt19937& rng, int n, int32_t alphabet) {
  std::vector<int32_t> text(n);
  for (int i = 0; i < n - 1; i++) text[i] = static_cast<int32_t>(rng() % alphabet);
  text[n - 1] = alphabet;
  return text;
}

// Code-like: random stretches and copies of earlier stretches, so that long
// repeats with slight variations abound.
std::vector<int32_t> copied_text(std::mt19937& rng, int n) {
  std::vector<int32_t> text;
  while (static_cast<int>(text.size()) < n - 1) {
    if (text.size() > 32 && rng() % 3 != 0) {
      size_t len = 4 + rng() % 60;
      size_t from = rng() % (text.size() - 4);
      for (size_t k = 0; k < len && from + k < text.size(); k++) text.push_back(text[from + k]);
    } else {
      for (int k = 0; k < 8; k++) text.push_back(static_cast<int32_t>(rng() % 256));
    }
  }
  text.resize(n - 1);
  text.push_back(0x10000);
  return text;
}

TEST_F(SuffixTreeTest, MatchesBruteForceOnRandomTexts) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; round++) {
    int n = 1 + static_cast<int>(rng() % 64);
    int32_t alphabet = 1 + static_cast<int32_t>(rng() % (round < 20 ? 3 : 256));
    check_tree(random_text(rng, n, alphabet), "small alphabet " + std::to_string(alphabet));
  }
}

TEST_F(SuffixTreeTest, MatchesTheSuffixArrayOnLargeTexts) {
  std::mt19937 rng(7);
  for (int n : {200, 5000, 20000})
    for (int32_t alphabet : {2, 4, 256, 65536}) check_tree(random_text(rng, n, alphabet), "alphabet " + std::to_string(alphabet));
  check_tree(copied_text(rng, 20000), "copied stretches");
  check_tree(copied_text(rng, 3000), "copied stretches");

  // Full 32-bit symbols, negative ones included, with INT32_MIN as terminator.
  std::vector<int32_t> wide(20000);
  for (auto& s : wide) s = static_cast<int32_t>(rng() % 2 ? rng() | 1u : rng() % 5 - 2);
  wide.back() = INT32_MIN;
  check_tree(wide, "32-bit symbols");

  // Highly repetitive texts: one symbol, a short period, a Fibonacci word.
  std::vector<int32_t> run(20000, 7);
  run.back() = 0;
  check_tree(run, "one symbol");
  std::vector<int32_t> periodic(20000);
  for (int i = 0; i < 20000; i++) periodic[i] = i % 3;
  periodic.back() = 9;
  check_tree(periodic, "period 3");
  std::vector<int32_t> fib{0}, prev{1};
  while (fib.size() < 19999) {
    std::vector<int32_t> next = fib;
    next.insert(next.end(), prev.begin(), prev.end());
    prev = fib;
    fib = next;
  }
  fib.resize(19999);
  fib.push_back(2);
  check_tree(fib, "Fibonacci word");
}

}  // namespace
