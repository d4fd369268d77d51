// RepeatTree: the two documented trees exactly, then the leaf list and the
// post-order node list compared with the walk of the Ukkonen tree over many
// texts -- random ones over tiny alphabets (deep repeats), runs, periodic and
// Fibonacci texts, wide 32-bit symbols, and bytes of real code.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/repeattree.h"
#include "util/suffixtree.h"

// Found by argument lookup, so in RtNode's namespace.
std::ostream& operator<<(std::ostream& os, const RtNode& v) {
  return os << "{depth " << v.depth << ", parent " << v.parent_depth << ", leaves " << v.leaf_lo << "+" << v.count
            << "}";
}

namespace {

struct Walk {
  std::vector<uint32_t> leaves;
  std::vector<RtNode> nodes;
};

// The walk the compressor made over the Ukkonen tree: depth first, children
// in the tree's order, leaves as met, internal nodes but the root after
// their subtrees.
Walk ukkonen_walk(const std::vector<int32_t>& text) {
  SuffixTree* tree = suffixtree_create(nullptr, text.data(), static_cast<int32_t>(text.size()));
  struct Frame {
    StEdgeIter it;
    uint32_t depth, parent_depth;
    size_t leaf_lo;
  };
  const uint32_t n = static_cast<uint32_t>(text.size());
  Walk w;
  std::vector<Frame> stack(1);
  stack[0] = Frame{{}, 0, 0, 0};
  suffixtree_edges_begin(&stack[0].it, tree, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (suffixtree_edges_valid(&f.it)) {
      const StEdgeIter e = f.it;
      suffixtree_edges_next(&f.it);
      const uint32_t d = f.depth + static_cast<uint32_t>(e.last - e.first + 1);
      if (static_cast<uint32_t>(e.last) == n - 1) {
        w.leaves.push_back(n - d);
        continue;
      }
      Frame c{{}, d, f.depth, w.leaves.size()};
      suffixtree_edges_begin(&c.it, tree, e.dst_node);
      stack.push_back(c);
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    if (!stack.empty())
      w.nodes.push_back(RtNode{done.depth, done.parent_depth, static_cast<uint32_t>(done.leaf_lo),
                               static_cast<uint32_t>(w.leaves.size() - done.leaf_lo)});
  }
  suffixtree_destroy(tree);
  return w;
}

std::vector<uint32_t> leaves_of(const RepeatTree& rt) { return {rt.leaves.begin(), rt.leaves.end()}; }
std::vector<RtNode> nodes_of(const RepeatTree& rt) { return {rt.nodes.begin(), rt.nodes.end()}; }

void check_same(RepeatTree& rt, const std::vector<int32_t>& text, const std::string& what) {
  SCOPED_TRACE(what + ", length " + std::to_string(text.size()));
  const Walk want = ukkonen_walk(text);
  repeattree_build(&rt, text.data(), static_cast<int32_t>(text.size()));
  ASSERT_EQ(leaves_of(rt), want.leaves);
  ASSERT_EQ(nodes_of(rt), want.nodes);
}

TEST(RepeatTree, TwoRepeats) {
  const std::vector<int32_t> text{1, 2, 1, 2, 9};
  RepeatTree rt;
  repeattree_build(&rt, text.data(), 5);
  // Root: leaf 4 (rank 9), "2" (made with leaf 3, rank 6), "12" (leaf 2, rank 4).
  EXPECT_EQ(leaves_of(rt), (std::vector<uint32_t>{4, 3, 1, 2, 0}));
  EXPECT_EQ(nodes_of(rt), (std::vector<RtNode>{{1, 0, 1, 2}, {2, 0, 3, 2}}));
  check_same(rt, text, "1 2 1 2 9");
}

TEST(RepeatTree, ARun) {
  const std::vector<int32_t> text{7, 7, 7, 0};
  RepeatTree rt;
  repeattree_build(&rt, text.data(), 4);
  // Root: leaf 3, then "7" (made with leaf 2, rank 4); under "7": leaf 2
  // (rank 5), then "77" (made with leaf 1, rank 2); under "77": leaf 1, leaf 0.
  EXPECT_EQ(leaves_of(rt), (std::vector<uint32_t>{3, 2, 1, 0}));
  EXPECT_EQ(nodes_of(rt), (std::vector<RtNode>{{2, 1, 2, 2}, {1, 0, 1, 3}}));
  check_same(rt, text, "7 7 7 0");
}

TEST(RepeatTree, OneAndTwoSymbols) {
  RepeatTree rt;
  const int32_t one[] = {5};
  repeattree_build(&rt, one, 1);
  EXPECT_EQ(leaves_of(rt), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(rt.nodes.empty());
  const int32_t two[] = {5, 6};
  repeattree_build(&rt, two, 2);
  EXPECT_EQ(leaves_of(rt), (std::vector<uint32_t>{1, 0}));
  EXPECT_TRUE(rt.nodes.empty());
}

// Random symbols below `alphabet`, then a unique terminator.
std::vector<int32_t> random_text(std::mt19937& rng, int n, int32_t alphabet) {
  std::vector<int32_t> text(static_cast<size_t>(n));
  for (int i = 0; i < n - 1; i++) text[static_cast<size_t>(i)] = static_cast<int32_t>(rng() % static_cast<uint32_t>(alphabet));
  text.back() = alphabet;
  return text;
}

TEST(RepeatTree, MatchesTheSuffixTreeOnRandomTexts) {
  std::mt19937 rng(4300);
  RepeatTree rt;  // one record for all: a build must not depend on the last
  for (int round = 0; round < 600; round++) {
    const int n = 1 + static_cast<int>(rng() % (round < 300 ? 40 : 2000));
    const int32_t alphabet = 1 + static_cast<int32_t>(rng() % 4);
    check_same(rt, random_text(rng, n, alphabet), "alphabet " + std::to_string(alphabet));
  }
  for (int32_t alphabet : {16, 256, 1 << 20}) check_same(rt, random_text(rng, 3000, alphabet), "wide alphabet");
}

TEST(RepeatTree, MatchesTheSuffixTreeOnRepetitiveTexts) {
  RepeatTree rt;
  std::mt19937 rng(11);
  for (int n : {2, 3, 17, 1000, 4000}) {
    std::vector<int32_t> run(static_cast<size_t>(n), 0xFF);
    run.back() = 0x10000;
    check_same(rt, run, "a run");
    for (int period : {2, 3, 7, 64}) {
      std::vector<int32_t> periodic(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) periodic[static_cast<size_t>(i)] = i % period;
      periodic.back() = -1;
      check_same(rt, periodic, "period " + std::to_string(period));
    }
  }
  // A Fibonacci word: the most internal nodes for its length.
  std::vector<int32_t> a{0}, b{0, 1};
  while (b.size() < 3000) {
    std::vector<int32_t> c = b;
    c.insert(c.end(), a.begin(), a.end());
    a = b;
    b = c;
  }
  b.push_back(2);
  check_same(rt, b, "Fibonacci word");
  // Runs of fill between random stretches, as at the end of a text area.
  std::vector<int32_t> fill;
  for (int k = 0; k < 20; k++) {
    for (int i = 0; i < 30; i++) fill.push_back(static_cast<int32_t>(rng() % 256));
    fill.insert(fill.end(), 1 + rng() % 300, 0xFF);
  }
  fill.push_back(0x10000);
  check_same(rt, fill, "fill runs");
  // Full 32-bit symbols, negative ones included, with INT32_MIN and then
  // INT32_MAX as terminator; and sparse unique symbols like the strong mode's.
  std::vector<int32_t> wide(5000);
  for (auto& s : wide) s = static_cast<int32_t>(rng() % 2 ? rng() | 1u : rng() % 5 - 2);
  wide.back() = INT32_MIN;
  check_same(rt, wide, "32-bit symbols");
  wide.back() = INT32_MAX;
  check_same(rt, wide, "32-bit symbols");
  std::vector<int32_t> insns;
  int32_t unique = -2;
  for (int i = 0; i < 5000; i++) insns.push_back(rng() % 8 == 0 ? unique-- : static_cast<int32_t>(rng() % 40));
  insns.push_back(unique);
  check_same(rt, insns, "instruction symbols");
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The data bytes of an Intel HEX file in file order.
std::vector<int32_t> hex_bytes(const std::string& path) {
  std::vector<int32_t> out;
  std::istringstream in(read_all(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 11 || line[0] != ':' || line.substr(7, 2) != "00") continue;
    const unsigned count = static_cast<unsigned>(std::stoul(line.substr(1, 2), nullptr, 16));
    for (unsigned i = 0; i < count && 9 + 2 * i + 2 <= line.size(); i++)
      out.push_back(static_cast<int32_t>(std::stoul(line.substr(9 + 2 * i, 2), nullptr, 16)));
  }
  return out;
}

TEST(RepeatTree, MatchesTheSuffixTreeOnCode) {
  RepeatTree rt;
  const std::string src = NORVEL_SOURCE_DIR;
  std::vector<int32_t> all;
  for (const char* hex : {"tests/e2e/compress_fixtures/golden/plain.hex", "tests/e2e/compress_fixtures/golden/comp.hex",
                          "tests/e2e/link_fixtures/blink.hex", "tests/e2e/link_fixtures/modes.hex"}) {
    std::vector<int32_t> text = hex_bytes(src + "/" + hex);
    ASSERT_FALSE(text.empty()) << hex;
    all.insert(all.end(), text.begin(), text.end());
    text.push_back(0x10000);
    check_same(rt, text, hex);
  }
  all.push_back(0x10000);
  check_same(rt, all, "the images together");
  // Machine code in quantity: 64 KiB of the linker's own binary.
  const std::string binary = read_all(NORVEL_BINARY);
  ASSERT_GT(binary.size(), size_t{0x14000});
  std::vector<int32_t> code(binary.begin() + 0x4000, binary.begin() + 0x14000);
  for (int32_t& c : code) c &= 0xFF;
  code.push_back(0x10000);
  check_same(rt, code, "x86 code");
}

// The byte form builds the tree of the bytes and a terminator, whatever the
// bytes are: all 256 values (0 and 255 too, next to the terminator's place
// in the order), a run of one value, code, and the empty text.
TEST(RepeatTree, BytesMatchTheSymbolForm) {
  RepeatTree rt, rb;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> texts;
  texts.emplace_back();
  texts.emplace_back(1, uint8_t{0});
  texts.emplace_back(300, uint8_t{255});
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  texts.push_back(all);
  for (unsigned alphabet : {2u, 3u, 256u}) {
    std::vector<uint8_t> r(5000);
    for (uint8_t& b : r) b = static_cast<uint8_t>(rng() % alphabet);
    texts.push_back(r);
  }
  // Either side of the length where the bytes stop being renumbered densely
  // (every value present, and repeats that make the induced sorting recurse).
  for (size_t length : {1023u, 1024u}) {
    std::vector<uint8_t> r(length);
    for (size_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(i < 256 ? i : r[rng() % i] ^ (rng() % 8 == 0));
    texts.push_back(r);
  }
  // Past that length too: a run of the byte next to the terminator (one LMS
  // position, the terminator's), and a falling saw (L runs, few LMS).
  texts.emplace_back(2000, uint8_t{0});
  std::vector<uint8_t> saw(3000);
  for (size_t i = 0; i < saw.size(); ++i) saw[i] = static_cast<uint8_t>(255 - i % 256);
  texts.push_back(saw);
  const std::string binary = read_all(NORVEL_BINARY);
  ASSERT_GT(binary.size(), size_t{0x8000});
  texts.emplace_back(binary.begin() + 0x4000, binary.begin() + 0x8000);
  for (const std::vector<uint8_t>& bytes : texts) {
    SCOPED_TRACE("length " + std::to_string(bytes.size()));
    std::vector<int32_t> text(bytes.begin(), bytes.end());
    text.push_back(0x10000);
    check_same(rt, text, "symbol form");
    repeattree_build_bytes(&rb, bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(leaves_of(rb), leaves_of(rt));
    ASSERT_EQ(nodes_of(rb), nodes_of(rt));
  }
  // A record serves builds of either form.
  repeattree_build_bytes(&rt, texts.back().data(), 100);
  std::vector<int32_t> text(texts.back().begin(), texts.back().begin() + 100);
  text.push_back(-1);
  check_same(rt, text, "after the byte form");
}

TEST(RepeatTreeDeath, FaultyArgumentsStop) {
  RepeatTree rt;
  const int32_t text[] = {1, 2, 1};
  EXPECT_DEATH(repeattree_build(&rt, text, 0), "Assertion failed: textLen > 0 && .*, file util\\\\repeattree, line");
  EXPECT_DEATH(repeattree_build(&rt, text, 3), "Assertion failed: text\\[i\\] != last, file util\\\\repeattree");
  EXPECT_DEATH(repeattree_build(nullptr, text, 3), "Assertion failed: t && text, file util\\\\repeattree");
  const uint8_t bytes[] = {1, 2};
  EXPECT_DEATH(repeattree_build_bytes(&rt, bytes, -1), "Assertion failed: length >= 0 && .*, file util\\\\repeattree");
  EXPECT_DEATH(repeattree_build_bytes(&rt, nullptr, 2), "Assertion failed: t && \\(bytes \\|\\| length == 0\\)");
}

}  // namespace
