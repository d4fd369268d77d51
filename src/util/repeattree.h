// RepeatTree: the walk of a text's suffix tree, in the suffix tree's own
// order, built from a suffix array instead of the tree.
//
// The compressor's two repeat searches walk the suffix tree (suffixtree.h)
// depth-first, children in the order the tree enumerates them (newest edge
// first), collect the leaves in the order the walk meets them, and look at
// every internal node after its subtree (post-order) with its string depth,
// its parent's depth and its run of leaves.  What they select depends on that
// exact order: the order of a repeat's positions, its first leaf, the order
// of the candidates.  This unit gives the same leaf list and the same node
// list without building the tree, whose hash look-ups miss the cache at
// nearly every step (the tree of 48 KiB of code is some 7 MB).
//
// Sample: the text 1 2 1 2 9 (indices 0..4) gives
//
//   leaves  4 3 1 2 0           suffix starts in walk order
//   nodes   depth 1 "2"   parent depth 0, leaves[1..2]  (3 1)
//           depth 2 "12"  parent depth 0, leaves[3..4]  (2 0)
//
// The tree without Ukkonen.  The internal nodes of a suffix tree are the
// lcp-intervals of the suffix array: a run sa[lb..rb] whose neighbouring
// suffixes share at least l symbols, l being the smallest such lcp inside,
// and more than l at neither end; its children are the longer intervals and
// the single suffixes directly inside it.  One stack pass over the lcp array
// finds them all bottom-up (Abouelhoda, Kurtz, Ohlebusch, "Replacing suffix
// trees with enhanced suffix arrays", J. Discrete Algorithms 2, 2004).  That
// gives the tree's shape; what is left is the order of the children.
//
// The order of the children.  Ukkonen's construction makes the leaves in the
// order of their suffixes, 0, 1, 2, ...; every internal node is made by a
// split immediately before the leaf that hangs from it first.  That leaf is
// the first suffix below the node that is not below the node's oldest child
// (the lower half of the split, which held every earlier suffix), so the
// node v is made just before leaf j*(v), the second smallest of the values
// m(c) over v's children c, where m(c) is the smallest suffix below c (of a
// leaf: its own).  Numbering the events in construction order,
//
//     rank(leaf j)         = 2j + 1
//     rank(internal v)     = 2 j*(v)
//
// is a time stamp of each node's creation.  A child edge goes to the front of
// its parent's list when it is made, and a split moves the split edge to the
// front too, so a parent lists its children by the time their edge reached
// it: each child's own creation, except for the parent's oldest child, whose
// edge is as old as the parent.  That child has the smallest rank of all the
// children anyway (it is older than the parent, all others are younger), so
// the children in DEScending rank are exactly the tree's enumeration order.
// The ranks are distinct (one leaf per suffix, at most one node per leaf), so
// one pass over the ranks from the top, appending each node to its parent,
// sorts every child list at once.  tests/util/repeattree_test.cpp compares
// leaves and nodes with the walk of the Ukkonen tree on many texts.
//
// Cost: linear.  The suffix array is built by induced sorting (SA-IS: Nong,
// Zhang, Chan, "Two efficient algorithms for linear time suffix array
// construction", IEEE Trans. Computers 60, 2011), which stays linear on runs
// of fill and other highly repetitive code; the lcp array by Kasai's method.
// Everything is flat int32 arrays of the text's length in one block that the
// record keeps, so that a second build of a like size allocates nothing.
//
// The text must end in a symbol that occurs nowhere else, as for the suffix
// tree; any int32 values are taken (they are renumbered densely first).  A
// failed check stops the program with "Assertion failed: <expression>, file
// util\repeattree, line <n>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// An internal node other than the root: a string that occurs `count` times,
// at the suffixes leaves[leaf_lo .. leaf_lo + count - 1].
struct RtNode {
  uint32_t depth;         // string depth: the length of the repeated string
  uint32_t parent_depth;  // the string depth of its parent (0 under the root)
  uint32_t leaf_lo;       // its first leaf in RepeatTree::leaves
  uint32_t count;         // its leaves, at least 2
  bool operator==(const RtNode&) const = default;
};

// Gives a build's block back: to the system when it was mapped there
// (mapped bytes from that address), else to delete[].
struct RtBlockFree {
  size_t mapped = 0;
  void operator()(int32_t* block) const;
};

struct RepeatTree {
  std::span<const uint32_t> leaves;  // suffix starts in the tree's walk order
  std::span<const RtNode> nodes;     // internal nodes but the root, in post-order
  // The memory of a build, where both lists live; kept for the next build.
  std::unique_ptr<int32_t[], RtBlockFree> block;
  size_t block_ints = 0;
  std::vector<uint64_t> sort_scratch;  // for nodes with many children
};

// Fills t from text[0..textLen-1]; textLen must be positive and the last
// symbol unique.  The lists stay valid until the next build with t.
void repeattree_build(RepeatTree* t, const int32_t* text, int32_t textLen);

// The same for bytes[0..length-1] followed by a terminator, a symbol unlike
// every byte (its value does not matter); the leaves count the terminator's
// suffix, length.  Spares the caller a copy of the bytes as int32 symbols.
void repeattree_build_bytes(RepeatTree* t, const uint8_t* bytes, int32_t length);
