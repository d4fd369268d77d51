// Suffix tree construction and child enumeration (see suffixtree.h for the
// algorithm, the node split and the numbering).
#include "util/suffixtree.h"

#include <cstdio>

#include "util/arena.h"
#include "util/uassert.h"

namespace {

constexpr const char* UNIT = "util\\suffixtree";

// Checked access to the text, the nodes and the edge records.
int32_t sym(const SuffixTree* t, int32_t ind) {
  UTIL_ASSERT(ind >= 0 && ind < t->textLen, UNIT);
  return t->text[ind];
}

StNode* node_at(const SuffixTree* t, int32_t n) {
  UTIL_ASSERT(n >= 0 && n < t->nodeCount, UNIT);
  return &t->nodes[n];
}

StEdge* edge_at(const SuffixTree* t, int32_t n) {
  UTIL_ASSERT(n >= 0 && n < t->edgeAlloc, UNIT);
  return &t->edges[n];
}

// The edge table's key is (start_node, first_sym) packed into one word: a
// probe compares it in the slot it is reading.  node + 1 keeps every key
// non-zero (zero marks an empty slot).
uint64_t edge_key(int32_t node, int32_t s) {
  return static_cast<uint64_t>(static_cast<uint32_t>(node) + 1u) << 32 | static_cast<uint32_t>(s);
}
uint32_t key_node(uint64_t key) { return static_cast<uint32_t>(key >> 32) - 1u; }
uint32_t key_sym(uint64_t key) { return static_cast<uint32_t>(key); }

// The obvious hashes, first_sym + start_node and first_sym ^ start_node,
// crowd every key into the lowest nodeCount + 256 slots: that region fills
// up and lookups take 10 to 80 probes.  Instead the primary hash gives each
// node its own group of four slots, picked by two well-mixed bits of the
// symbol, so that the children of nodes made close together sit close
// together; node numbers wrap around the table several times, which spreads
// the load evenly.  The step comes from a full mix of both fields, so keys
// that meet in one group part at once.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

uint32_t edge_hash1(uint64_t key) {
  uint32_t group = key_node(key) * 4u;
  return group + ((key_sym(key) * 0x9E3779B1u) >> 30);
}

uint32_t edge_hash2(uint64_t key) { return mix(key_sym(key) * 0x85EBCA77u ^ key_node(key)); }

// Slots for an expected number of entries: 16, or the smallest power of two
// not below it.
uint32_t table_size_for(uint32_t nelements) {
  uint32_t size = 16;
  while (size < nelements && size < 0x80000000u) size <<= 1;
  return size;
}

void table_allocate(SuffixTree* t, uint32_t alloc) {
  StEdgeTable& tab = t->edge_table;
  tab.alloc = alloc;
  tab.slots = static_cast<StEdgeSlot*>(arena_calloc(t->arena, static_cast<size_t>(alloc) * sizeof(StEdgeSlot)));
}

// The slot of key, or the empty slot where it belongs.  Double hashing: the
// step is the second hash made odd, which with a power-of-two table visits
// every slot; the 90% rule of table_insert leaves an empty one to meet.
StEdgeSlot* table_probe(StEdgeTable& tab, uint64_t key) {
  tab.accesses++;
  const uint32_t mask = tab.alloc - 1;
  uint32_t h = edge_hash1(key) & mask;
  const uint32_t step = (edge_hash2(key) & mask) | 1u;
  for (uint32_t n = 1; n <= tab.alloc; n++) {
    StEdgeSlot* slot = &tab.slots[h];
    if (slot->key == key || slot->key == 0) {
      tab.probes += n;
      return slot;
    }
    h = (h + step) & mask;
  }
  UTIL_ASSERT(0, UNIT);
  return nullptr;
}

// A new entry; the table doubles first when it would be more than 90% full.
StEdgeSlot* table_insert(SuffixTree* t, uint64_t key) {
  StEdgeTable& tab = t->edge_table;
  if (10 * (static_cast<uint64_t>(tab.count) + 1) > 9 * static_cast<uint64_t>(tab.alloc)) {
    UTIL_ASSERT(tab.alloc <= UINT32_MAX / 2, UNIT);
    const StEdgeTable old = tab;
    table_allocate(t, old.alloc * 2);
    tab.leaked += static_cast<uint64_t>(old.alloc) * sizeof(StEdgeSlot);
    for (uint32_t i = 0; i < old.alloc; i++)
      if (old.slots[i].key != 0) *table_probe(tab, old.slots[i].key) = old.slots[i];
    // The re-insertions are not look-ups of the construction.
    tab.accesses = old.accesses;
    tab.probes = old.probes;
  }
  StEdgeSlot* slot = table_probe(tab, key);
  UTIL_ASSERT(slot->key == 0, UNIT);
  slot->key = key;
  tab.count++;
  return slot;
}

// The child edge of node that begins with symbol s (its table slot), or null.
StEdgeSlot* find_edge(SuffixTree* t, int32_t node, int32_t s) {
  if (t->memo_node == node && t->memo_sym == s) return t->memo_edge;
  StEdgeSlot* slot = table_probe(t->edge_table, edge_key(node, s));
  t->memo_node = node;
  t->memo_sym = s;
  t->memo_edge = slot->key != 0 ? slot : nullptr;
  return t->memo_edge;
}

void forget_lookup(SuffixTree* t) { t->memo_node = -1; }

// The next node number, its record cleared.  Records are cleared as they are
// numbered rather than all 2 x textLen up front: a tree uses about 1.5 x
// textLen of them, and the pages of the rest are then never touched.
int32_t new_node(SuffixTree* t) {
  t->nodes[t->nodeCount] = StNode{-1, -1};
  return t->nodeCount++;
}

// A new edge from parent_node to dst_node, at the front of the parent's
// children.
StEdge* create_edge(SuffixTree* t, int32_t first, int32_t last, int32_t parent_node, int32_t dst_node) {
  int32_t s = sym(t, first);
  UTIL_ASSERT(parent_node >= 0, UNIT);
  const int32_t edgeId = t->edgeUsed;
  StEdge* edge = edge_at(t, edgeId);
  t->edgeUsed++;
  edge->edgeId = edgeId;
  edge->first_sym = s;
  edge->first = first;
  edge->last = last;
  edge->start_node = parent_node;
  edge->dst_node = dst_node;
  edge->next_edge = -1;
  edge->prev_edge = -1;
  t->edgeCount++;

  forget_lookup(t);
  StEdgeSlot* slot = table_insert(t, edge_key(parent_node, s));
  *slot = StEdgeSlot{slot->key, edgeId, first, last, dst_node};

  StNode* parent = node_at(t, parent_node);
  edge->next_edge = parent->first_edge;
  if (parent->first_edge != -1) {
    StEdge* first_edge = edge_at(t, parent->first_edge);
    UTIL_ASSERT(first_edge->prev_edge == -1, UNIT);
    first_edge->prev_edge = edgeId;
  }
  parent->first_edge = edgeId;
  return edge;
}

// Walks the active point down whole edges while its span covers them, so
// that it hangs from the deepest node above it.
void canonize(SuffixTree* t, StSuffix* suf) {
  UTIL_ASSERT(suf, UNIT);
  if (suf->first > suf->last) return;
  const StEdgeSlot* edge = find_edge(t, suf->node, sym(t, suf->first));
  UTIL_ASSERT(edge, UNIT);
  int32_t span = edge->last - edge->first;
  while (suf->last - suf->first >= span) {
    suf->first += span + 1;
    suf->node = edge->dst_node;
    if (suf->first <= suf->last) {
      edge = find_edge(t, suf->node, sym(t, suf->first));
      UTIL_ASSERT(edge, UNIT);
      span = edge->last - edge->first;
    }
  }
}

// Splits e where the (implicit) active point lies on it; answers the new node.
//
// Releasing e and creating the upper edge would hand the upper edge e's own
// record again, with e's key (start node and first symbol) -- so the record
// is changed in place: the edge table's entry stays as it is, and only the
// child list sees a new edge, at its front.
int32_t split_edge(SuffixTree* t, StEdgeSlot* slot, const StSuffix* suf) {
  StEdge* e = edge_at(t, slot->edge);
  const int32_t f = e->first;
  const int32_t l = e->last;
  const int32_t d = e->dst_node;
  const int32_t k = suf->last - suf->first;
  UTIL_ASSERT(e->start_node == suf->node, UNIT);
  StNode* parent = node_at(t, suf->node);
  if (e->prev_edge != -1) {
    // Move e to the front of its start node's child list.
    StEdge* prev = edge_at(t, e->prev_edge);
    UTIL_ASSERT(prev->next_edge == e->edgeId, UNIT);
    prev->next_edge = e->next_edge;
    if (e->next_edge != -1) edge_at(t, e->next_edge)->prev_edge = e->prev_edge;
    StEdge* front = edge_at(t, parent->first_edge);
    UTIL_ASSERT(front->prev_edge == -1, UNIT);
    front->prev_edge = e->edgeId;
    e->next_edge = parent->first_edge;
    e->prev_edge = -1;
    parent->first_edge = e->edgeId;
  }
  UTIL_ASSERT(t->nodeCount < t->edgeAlloc, UNIT);
  const int32_t n = new_node(t);
  e->last = f + k;
  e->dst_node = n;
  slot->last = e->last;
  slot->dst_node = n;
  forget_lookup(t);
  node_at(t, n)->suffix_link = suf->node;  // provisional; the extension sets it
  create_edge(t, f + k + 1, l, n, d);
  return n;
}

// One phase: every suffix that does not continue with text[i] gets a leaf.
void extend(SuffixTree* t, StSuffix* suf, int32_t i) {
  const int32_t si = sym(t, i);
  int32_t last_parent = -1;
  int32_t parent;
  for (;;) {
    parent = suf->node;
    if (suf->first > suf->last) {
      if (find_edge(t, suf->node, si)) break;
    } else {
      StEdgeSlot* edge = find_edge(t, suf->node, sym(t, suf->first));
      UTIL_ASSERT(edge, UNIT);
      int32_t k = suf->last - suf->first;
      if (sym(t, edge->first + k + 1) == si) break;
      parent = split_edge(t, edge, suf);
    }
    // The node arrays hold 2 x textLen, which a tree over a text with a
    // unique last symbol never exceeds.
    UTIL_ASSERT(t->nodeCount < t->edgeAlloc, UNIT);
    create_edge(t, i, t->textLen - 1, parent, new_node(t));
    if (last_parent > 0) node_at(t, last_parent)->suffix_link = parent;
    last_parent = parent;
    if (suf->node == 0)
      suf->first++;
    else
      suf->node = node_at(t, suf->node)->suffix_link;
    canonize(t, suf);
  }
  if (last_parent > 0) node_at(t, last_parent)->suffix_link = parent;
  suf->last++;
  canonize(t, suf);
}

void fill(StEdgeIter* ei) {
  if (ei->edge == -1) {
    ei->dst_node = -1;
    ei->first = -1;
    ei->last = -1;
    return;
  }
  const StEdge* e = edge_at(ei->tree, ei->edge);
  UTIL_ASSERT(e->start_node == ei->src_node, UNIT);
  ei->dst_node = e->dst_node;
  ei->first = e->first;
  ei->last = e->last;
}

}  // namespace

SuffixTree* suffixtree_create(Arena* arena, const int32_t* text, int32_t textLen) {
  UTIL_ASSERT(textLen, UNIT);
  // A negative length, or one whose 2 x textLen records do not fit the
  // signed numbering, is as unusable as an empty text.
  UTIL_ASSERT(textLen > 0 && textLen <= INT32_MAX / 2, UNIT);
  UTIL_ASSERT(text, UNIT);
  bool owns = arena == nullptr;
  if (owns) arena = arena_create();
  SuffixTree* t = static_cast<SuffixTree*>(arena_alloc(arena, sizeof(SuffixTree)));
  *t = SuffixTree{};
  t->arena = arena;
  t->owns_arena = owns;
  const int32_t alloc = 2 * textLen;
  t->nodes = static_cast<StNode*>(arena_alloc(arena, static_cast<size_t>(alloc) * sizeof(StNode)));
  // The arena aligns to 16 bytes; the edge array starts at the next 32.
  char* edge_block = static_cast<char*>(arena_alloc(arena, static_cast<size_t>(alloc) * sizeof(StEdge) + 16));
  t->edges = reinterpret_cast<StEdge*>((reinterpret_cast<uintptr_t>(edge_block) + 31) & ~uintptr_t{31});
  t->nodeCount = 1;
  t->edgeAlloc = alloc;
  t->edgeCount = 0;
  t->edgeUsed = 0;
  t->memo_node = -1;
  // Node and edge records are filled as they are handed out (new_node,
  // create_edge), so that the pages of the records a tree never uses stay
  // untouched; suffixtree_edge_dst answers for the others.
  t->nodes[0] = StNode{-1, -1};
  t->text = text;
  t->textLen = textLen;

  const int32_t last = text[textLen - 1];
  for (int32_t ii = 0; ii < textLen - 1; ii++) UTIL_ASSERT(text[ii] != last, UNIT);

  // A tree over n symbols ends with up to 2n - 1 edges.  Sized for n, the
  // table would double twice while the tree grows and re-insert every edge
  // each time; sized for 2n it never grows.
  table_allocate(t, table_size_for(static_cast<uint32_t>(textLen) * 2u));
  StSuffix suf{0, 0, -1};
  for (int32_t i = 0; i < textLen; i++) extend(t, &suf, i);
  return t;
}

void suffixtree_destroy(SuffixTree* t) {
  UTIL_ASSERT(t, UNIT);
  if (t->owns_arena) arena_destroy(t->arena);
}

int32_t suffixtree_edge_dst(const SuffixTree* t, int32_t eid) {
  UTIL_ASSERT(t && eid >= 0 && eid < t->edgeAlloc, UNIT);
  // Records not yet handed out lead nowhere.
  return eid < t->edgeUsed ? t->edges[eid].dst_node : ST_INVALID_NODE;
}

void suffixtree_edges_begin(StEdgeIter* ei, const SuffixTree* t, int32_t node) {
  UTIL_ASSERT(ei && t, UNIT);
  ei->tree = t;
  ei->src_node = node;
  ei->edge = node_at(t, node)->first_edge;
  fill(ei);
}

int suffixtree_edges_valid(const StEdgeIter* i) {
  UTIL_ASSERT(i, UNIT);
  return i->edge != -1 ? 1 : 0;
}

void suffixtree_edges_next(StEdgeIter* ei) {
  UTIL_ASSERT(ei, UNIT);
  // At the end the cursor stays there.
  if (ei->edge != -1) ei->edge = edge_at(ei->tree, ei->edge)->next_edge;
  fill(ei);
}

void suffixtree_stats(const SuffixTree* t) {
  UTIL_ASSERT(t, UNIT);
  std::fprintf(stderr, " textlen=%d, edges=%d, nodes=%d\n", t->textLen, t->edgeCount, t->nodeCount);
  const StEdgeTable& tab = t->edge_table;
  std::fprintf(stderr, " %u entries (%u valid) of %u slots (%2.1f%% full)\n", tab.count, tab.count, tab.alloc,
               tab.count * 100.0 / tab.alloc);
  double avg = tab.accesses ? static_cast<double>(tab.probes) / tab.accesses : 0.0;
  std::fprintf(stderr, " %u probes in %u accesses (avg %2.1f p/a)\n", tab.probes, tab.accesses, avg);
  if (tab.leaked != 0)
    std::fprintf(stderr, " %zu bytes total, %llu bytes leaked\n", static_cast<size_t>(tab.alloc) * sizeof(StEdgeSlot),
                 static_cast<unsigned long long>(tab.leaked));
}
