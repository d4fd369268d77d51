// SuffixTree: the suffix tree of a text of 32-bit symbols (Ukkonen).
//
// The compressor turns the bytes of the linked code into a text, appends a
// symbol no byte can equal, and builds this tree over it.  Every internal
// node spells a sequence that occurs at least twice -- once per leaf below
// it -- so a walk from the root over the child edges finds every repeated
// byte sequence in time linear in the text.
//
// Sample: the text 1 2 1 2 9 (indices 0..4) gives
//
//   node 0 (root)
//    +- e6 [4..4] "9" ----------------> leaf 7
//    +- e1 [1..1] "2" ----------------> node 5   link -> 0
//    |    +- e5 [4..4] "9" -----------> leaf 6
//    |    +- e4 [2..4] "129" ---------> leaf 2
//    +- e0 [0..1] "12" ---------------> node 3   link -> 5
//         +- e3 [4..4] "9" -----------> leaf 4
//         +- e2 [2..4] "129" ---------> leaf 1
//
// Construction (Ukkonen, "On-line construction of suffix trees",
// Algorithmica 14, 1995).  Phase i adds the symbol text[i] to every suffix
// of text[0..i-1] that does not yet continue with it.  The active point
// `suf` names the longest suffix that still ends inside the tree: a node
// plus a span first..last of text below it (empty span: the point is the
// node itself, "explicit").  At each step of a phase:
//   - if the point already continues with text[i], the phase ends (every
//     shorter suffix continues too);
//   - otherwise a leaf edge [i..textLen-1] is hung at the point, first
//     splitting the edge it lies on when it is implicit;
//   - then the point moves to the next shorter suffix: along the node's
//     suffix link (the node for the same string without its first symbol),
//     or at the root by dropping the span's first symbol;
//   - and it is canonized: walked down whole edges while its span covers
//     them, so that it hangs from the deepest node above it.
// A leaf edge ends at the text's last index from the start and so grows with
// the text for free.  Each internal node created in a phase gets its suffix
// link at the next step of that phase.  The suffix links and canonization
// bound the total work by O(textLen) with O(1) expected edge look-ups; an
// edge is found from (start node, first symbol) through a hash table rather
// than by scanning the children.
//
// The look-ups are most of the construction's time, and nearly each one
// reads a table slot and an edge record that are not in any cache: the tree
// of 50,000 bytes of code is some 6 MB.  So the table's slot carries, next
// to its key, copies of the three fields a look-up wants (first, last and
// dst_node): the walk down the tree then touches one place per edge instead
// of two, and the edge record proper is read only by a split and by the
// child enumeration.  The copies change with the record, in the two places
// that change it (a split and the edge's creation).
//
// Splitting an edge e = [f..l] from P to D at k + 1 symbols below P:
//
//      P                          P
//      |                          |  upper [f..f+k]   (e's record, e's id)
//      |  e [f..l]       ==>      N  (new node; link provisionally -> P)
//      |                          |  lower [f+k+1..l] (a record of its own)
//      D                          D
//
// The tree's last symbol must occur nowhere else, so every suffix ends at a
// leaf: n symbols give n leaves, edgeCount == nodeCount - 1 and at most 2n
// nodes.  Nodes and edge records are allocated once for 2 x textLen.
//
// Numbering.  Nodes are numbered in creation order, the root 0; leaves and
// internal nodes share the sequence.  Edge ids are indices of records in the
// edge array: a new edge takes the next unused record.  A split could be
// written as releasing e and creating the upper edge, which would take e's
// released record again; so the split changes e in place: the upper edge
// keeps e's id (and its edge-table entry, whose key is unchanged), and the
// lower edge gets a fresh record.  Nothing else releases a record, so the
// tree keeps no list of released ones.  A new edge goes to the front of its
// start node's child list, so children are enumerated from the newest to the
// oldest (a split edge counts as new).
//
// Every index into the text, the nodes and the edge records is checked; a
// failed check stops the program with "Assertion failed: <expression>, file
// util\suffixtree, line <n>".  The tree is read-only once built; the text
// stays the caller's and must outlive it.
#pragma once

#include <cstdint>

struct Arena;

constexpr int32_t ST_INVALID_NODE = -1;

struct StNode {
  int32_t suffix_link;  // node number, -1 when none (root and leaves)
  int32_t first_edge;   // edgeId of the first child edge, -1 when none
};

// 32 bytes in a 32-byte aligned array, so that a record never straddles two
// cache lines; the fields a walk over the children reads come first.
struct StEdge {
  int32_t first;       // text index of the label's first symbol
  int32_t last;        // text index of its last symbol (inclusive)
  int32_t dst_node;
  int32_t next_edge;   // siblings in the start node's child list, -1 at the ends
  int32_t prev_edge;
  int32_t first_sym;   // text[first]; with start_node the table key
  int32_t start_node;
  int32_t edgeId;      // index in the edge array, fixed at creation
};
static_assert(sizeof(StEdge) == 32, "edge records are half a cache line");

// The active point: explicit (the node itself) when first > last, else
// last - first + 1 symbols down the child edge that begins with text[first].
struct StSuffix {
  int32_t node;
  int32_t first;
  int32_t last;
};

// One slot of the edge table (24 bytes).  Slot counts are powers of two;
// the probe sequence is double hashing (see suffixtree.cpp), and the table
// doubles, re-inserting its entries in slot order, before an insertion would
// fill more than 90% of it.
struct StEdgeSlot {
  uint64_t key;      // (start_node + 1) << 32 | first_sym; 0 marks an empty slot
  int32_t edge;      // edgeId of the record
  int32_t first;     // the record's first, last and dst_node, kept equal to them
  int32_t last;
  int32_t dst_node;
};

struct StEdgeTable {
  StEdgeSlot* slots;
  uint32_t alloc;     // slots, a power of two, at least 16
  uint32_t count;     // entries
  uint32_t accesses;  // probe sequences started (look-ups and insertions)
  uint32_t probes;    // slots inspected by them
  uint64_t leaked;    // bytes of slot arrays abandoned by growth
};

struct SuffixTree {
  Arena* arena;
  bool owns_arena;
  StEdgeTable edge_table;  // (start_node, first_sym) -> edge record
  StNode* nodes;           // 2 x textLen, the first nodeCount filled
  int32_t nodeCount;       // starts at 1, the root
  StEdge* edges;           // edgeAlloc records, the first edgeUsed filled
  int32_t edgeCount;       // edges in the tree
  int32_t edgeAlloc;       // 2 x textLen
  int32_t edgeUsed;        // records handed out from the array so far
  const int32_t* text;
  int32_t textLen;
  // Construction looks the same edge up twice in a row (the extension step,
  // then the canonization, and the other way round); the last answer is kept
  // until the edge table changes.
  int32_t memo_node;
  int32_t memo_sym;
  StEdgeSlot* memo_edge;
};

// Cursor over the child edges of one node.  While valid, edge, dst_node,
// first and last describe the current edge; at the end they are all -1.
struct StEdgeIter {
  const SuffixTree* tree;
  int32_t edge;  // edgeId of the current edge, -1 when exhausted
  int32_t src_node;
  int32_t dst_node;
  int32_t first;
  int32_t last;
};

// Builds the complete tree over text[0..textLen-1] in arena (its own when
// null).  textLen must be positive and the last symbol unique.
SuffixTree* suffixtree_create(Arena* arena, const int32_t* text, int32_t textLen);
// Gives the tree's own arena back (the compressor keeps its tree to the end
// of the run; tests and benchmarks build many).
void suffixtree_destroy(SuffixTree* t);

int32_t suffixtree_edge_dst(const SuffixTree* t, int32_t eid);

void suffixtree_edges_begin(StEdgeIter* ei, const SuffixTree* t, int32_t node);
int suffixtree_edges_valid(const StEdgeIter* i);
void suffixtree_edges_next(StEdgeIter* ei);

// " textlen=%d, edges=%d, nodes=%d\n" and the edge table's report, to stderr.
void suffixtree_stats(const SuffixTree* t);
