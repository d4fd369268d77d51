// Base definitions, the layout of areas and segments, end symbols, the image.
#include <gtest/gtest.h>

#include "coreb_harness.h"

namespace {

// Drives the layout step in-process: modules() feeds area records through pass 1, layout() applies
// base definitions and places the segments, and the readers segment(), value_of() and nodes() then
// look at what the linker left behind. All of that state is global, so the fixture resets it
// around each test, and a test that lays out more than once also resets in between. Expected error
// text is compared mostly as a whole, so an extra or missing message fails a test too. Sizes and
// flags in the records are hexadecimal, while some messages print decimal.
class AreaTest : public testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }
  void TearDown() override { link_reset_all(); }

  // One module per entry: "name size flags" (hexadecimal).
  static void modules(const std::vector<std::string>& area_records) {
    // The X record comes first because it sets how later numbers are read: with it "size 10" means
    // 16 bytes.
    std::vector<std::string> lines = {"XL"};
    for (const std::string& a : area_records) {
      // A header per entry makes each one a module of its own, so entries with the same area name
      // become successive segments of one area.
      lines.push_back("H 1 areas 0 global symbols");
      lines.push_back("A " + a);
    }
    feed(1, lines);
  }

  // The definitions are entered as options (false) and must be applied before allocation, which
  // places segments in the resulting ranges. A fatal exit skips the remaining steps and shows up
  // in Outcome::exited.
  static Outcome layout(const std::vector<std::string>& base_defs = {}) {
    return capture([&] {
      for (const std::string& b : base_defs) define_base(b.c_str(), false);
      apply_base_definitions();
      allocate_areas();
    });
  }

  // The k-th segment of an area as pass 1 made them (after the end marker).
  static const AreaSegment* segment(const char* area, int k) {
    const Area* a = find_area(area);
    const AreaSegment* s = a->segments;
    // Absolute areas get no end symbol and so have no marker to skip. Call this only after layout,
    // with k below the number of modules that hold the area; the walk does not check for the end
    // of the list.
    if (!(a->flags & AREA_ABS)) s = s->next;  // the end marker leads
    while (k-- > 0) s = s->next;
    return s;
  }

  static uint32_t value_of(const char* name) {
    // Zero is a valid address here, so a failed lookup must not leave a value that could pass for
    // one.
    uint32_t v = 0xdeadbeef;
    EXPECT_TRUE(sym_find_value(name, &v)) << name;
    return v;
  }

  // Allocation moves a node's lo past what it hands out, so after layout these are the ranges
  // still free; before allocation they are the ranges as defined.
  static std::vector<std::pair<uint32_t, uint32_t>> nodes(const char* area) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const AddressRange* n = find_area(area)->address_range; n; n = n->next)
      out.emplace_back(n->lo, n->hi);
    return out;
  }
};

using Nodes = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(AreaTest, DefinedRangePlacesSegmentsAndEndSymbol) {
  modules({"text size 10 flags 0", "text size 10 flags 0"});
  Outcome o = layout({"text:0x1100.0x1fff"});
  EXPECT_EQ(o.err, "");
  const Area* text = find_area("text");
  EXPECT_EQ(text->address, 0x1100u);
  EXPECT_EQ(text->size, 0x20u);
  EXPECT_TRUE(text->state & AREA_BASE_SET);
  EXPECT_EQ(segment("text", 0)->address, 0x1100u);
  EXPECT_EQ(segment("text", 1)->address, 0x1110u);
  EXPECT_EQ(value_of("__text_end"), 0x1120u);
  // The end symbol is defined by a marker segment at the head of the list.
  const Symbol* end = sym_lookup("__text_end", false);
  EXPECT_EQ(end->flags, unsigned{SYM_DEF});
  EXPECT_EQ(end->segment, text->segments);
  EXPECT_EQ(text->segments->size, 0u);
  EXPECT_EQ(text->segments->header, segment("text", 0)->header);
}

TEST_F(AreaTest, RangeForms) {
  struct Case {
    const char* def;
    // A start alone runs to 0xffff. A range crossing 64K is split there: 0xf000.0x10fff gives
    // 0xf000-0xffff and 0x10000-0x10fff. Sums are evaluated on both sides of the dot, so 0x400-1
    // ends at 0x3ff. The backward range is reported, yet its node stays.
    Nodes expect;
    const char* err;
  } cases[] = {
      {"data:0x200", {{0x200, 0xffff}}, ""},
      {"data=0x200.0x2ff", {{0x200, 0x2ff}}, ""},
      {"data:0x1100 .0x1fff", {{0x1100, 0x1fff}}, ""},
      {"data:0x200:0x300", {{0x200, 0xffff}, {0x300, 0xffff}}, ""},
      {"data:0x1100.0x1fff:0x4000.0x7fff", {{0x1100, 0x1fff}, {0x4000, 0x7fff}}, ""},
      {"data:0xf000.0x10fff", {{0xf000, 0xffff}, {0x10000, 0x10fff}}, ""},
      {"data:0x100+0x100.0x400-1", {{0x200, 0x3ff}}, ""},
      {"data:0x2000.0x1000", {{0x2000, 0x1000}}, "!ERROR invalid address range:0x2000.0x1000\n"},
      {"data 0x200", {}, "!ERROR No '=' or ':' in base expression\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    link_reset_all();
    // Size 0 and no allocation keep the nodes exactly as parsed. No X record is needed, since 0
    // and 1 read the same in any radix.
    feed(1, {"H 1 areas 0 global symbols", "A data size 0 flags 0"});
    Outcome o = capture([&] {
      define_base(c.def, false);
      apply_base_definitions();
    });
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(nodes("data"), c.expect);
  }
}

TEST_F(AreaTest, LaterOptionWinsDirectiveConflicts) {
  modules({"data size 2 flags 0"});
  Outcome o = capture([] {
    // Between two options the later one replaces the earlier without a message; only a differing
    // directive (true) is reported.
    define_base("data:0x200", false);
    define_base("data:0x300", false);
    define_base("data:0x300", true);   // same text: silent
    define_base("data:0x400", true);   // differs: an error, and it wins
    apply_base_definitions();
  });
  EXPECT_EQ(o.err, "!ERROR conflicting segment addresses 'data': <data:0x400> <data:0x300>\n");
  EXPECT_EQ(find_area("data")->address, 0x400u);
}

TEST_F(AreaTest, DefinitionOfUnknownAreaChangesNothing) {
  modules({"text size 4 flags 0"});
  Outcome o = layout({"foo:0x100"});
  EXPECT_EQ(o.err, "!W -bfoo: no area 'foo' in this link\n");
  EXPECT_EQ(find_area("text")->address, 0u);
  // The unmatched definition stays in the list even though no area takes it.
  EXPECT_EQ(area_state.base_defs->name, "foo");
}

TEST_F(AreaTest, UndefinedAreasShareThePoolAndStartEven) {
  modules({"text size 5 flags 0", "func_lit size 4 flags 0", "lit size 3 flags 0"});
  Outcome o = layout({"text:0x1100.0x11ff"});
  EXPECT_EQ(o.err, "");
  // text ends at 0x1105: func_lit starts at 0x1106; func_lit ends at 0x110a,
  // even already, so lit starts right there.
  EXPECT_EQ(find_area("func_lit")->address, 0x1106u);
  EXPECT_EQ(find_area("lit")->address, 0x110au);
  // The pointers are equal, not just the contents: both areas draw on one list, so space taken by
  // one is gone for the other.
  EXPECT_EQ(find_area("func_lit")->address_range, find_area("text")->address_range);
  // End symbols give the true end and are not rounded: 0x1105 stays odd, and the padding byte
  // before func_lit lies outside both areas.
  EXPECT_EQ(value_of("__text_end"), 0x1105u);
  EXPECT_EQ(value_of("__func_lit_end"), 0x110au);
  EXPECT_EQ(value_of("__lit_end"), 0x110du);
}

TEST_F(AreaTest, FirstUndefinedAreaStartsAtZero) {
  modules({"text size 6 flags 0"});
  Outcome o = layout();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(find_area("text")->address, 0u);
  EXPECT_EQ(nodes("text"), (Nodes{{6, 0xffff}}));
}

TEST_F(AreaTest, SegmentTooBigForTheRestGoesWholeToTheNextNode) {
  // The first segment ends at 0xfff0 and leaves 16 bytes in the node. The 32-byte one is not split
  // across the boundary, so those 16 bytes stay unused.
  modules({"text size FF0 flags 0", "text size 20 flags 0"});
  Outcome o = layout({"text:0xf000.0x10fff"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(segment("text", 0)->address, 0xf000u);
  EXPECT_EQ(segment("text", 1)->address, 0x10000u);
  EXPECT_EQ(value_of("__text_end"), 0x10020u);
}

TEST_F(AreaTest, AreaBehindAFullFirstRangeStartsInTheNextOne) {
  // text fills 0x1000-0x10ff to the last byte. The address of lit must come from the node it
  // really lands in, not from the used-up one, which would give 0x1100.
  modules({"text size 100 flags 0", "lit size 10 flags 0"});
  Outcome o = layout({"text:0x1000.0x10ff:0x4000.0x4fff"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(find_area("lit")->address, 0x4000u);
  EXPECT_EQ(segment("lit", 0)->address, 0x4000u);
}

TEST_F(AreaTest, LitSetsTheFlashRangeAndTheCompressorsImage) {
  modules({"lit size 2 flags 0"});
  Outcome o = layout({"lit:0xc000.0xffdf"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(area_state.flash_start, 0xc000u);
  EXPECT_EQ(area_state.flash_end, 0xffdfu);
  EXPECT_EQ(area_state.image_size, 0u);  // the driver's default then applies
  EXPECT_EQ(nodes("lit"), (Nodes{{0xc002, 0xffdf}}));

  link_reset_all();
  // Has to be set before the layout, which widens lit's range only when compression is on.
  model_state.settings.compress = true;
  modules({"lit size 2 flags 0"});
  o = layout({"lit:0xc000.0xffdf"});
  EXPECT_EQ(o.err, "");
  // Room to link code beyond the flash before the compressor shrinks it;
  // the image holds every address of lit's range, its last one included.
  EXPECT_EQ(nodes("lit"), (Nodes{{0xc002, 0xffff}, {0x10000, 0x17fef}}));
  // One more than the last address: 0x17fef + 1.
  EXPECT_EQ(area_state.image_size, 0x17ff0u);
}

TEST_F(AreaTest, AbsurdLitRangeWithCompressorIsRefused) {
  model_state.settings.compress = true;
  modules({"lit size 2 flags 0"});
  Outcome o = layout({"lit:0.0xfffffff0"});
  // The refusal is a fatal exit raised during layout, and it quotes the end address as the
  // definition gave it.
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.err,
            "!ERROR range of area 'lit' up to 0xfffffff0 needs an image larger than 0x200000 bytes\n");
}

TEST_F(AreaTest, ImageSizeIsBounded) {
  Outcome o = capture([] { create_memory_map(0xff, 0x7fffffff); });
  EXPECT_TRUE(o.exited);
  EXPECT_NE(o.err.find("larger than target memory can be"), std::string::npos);
  o = capture([] { create_memory_map(0x1234, 100); });
  EXPECT_FALSE(o.exited);
  MemoryMap* m = find_memory_map(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 100u);
  // Only the low byte of the fill value 0x1234 is stored.
  EXPECT_EQ(m->data[99], 0x34);
  // Filled bytes do not count as used, which keeps them apart from bytes a record wrote.
  EXPECT_EQ(m->used[99], 0);
  o = capture([] { EXPECT_EQ(find_memory_map(1), nullptr); });
  EXPECT_EQ(o.err, "!ERROR internal error, can't find matching memory map 1\n");
}

TEST_F(AreaTest, PagedAreaChecks) {
  struct Case {
    // Flag 10 marks a paged area. It must start on a multiple of 0x100 and hold at most 0x100
    // bytes: 0x1010 breaks the first rule, size 0x101 the second, and a full page at 0x1100
    // passes.
    const char* area;
    const char* def;
    const char* err;
  } cases[] = {
      {"zp size 10 flags 10", "zp:0x1010", "!ERROR paged area 'zp' boundary error\n"},
      {"zp size 101 flags 10", "zp:0x1100", "!ERROR paged area 'zp' length error\n"},
      {"zp size 100 flags 10", "zp:0x1100", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    link_reset_all();
    modules({c.area});
    EXPECT_EQ(layout({c.def}).err, c.err);
  }
}

TEST_F(AreaTest, IdataAndDataMustMatchInSize) {
  modules({"idata size A flags 0", "data size C flags 20"});
  Outcome o = layout({"data:0x200"});
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "!ERROR idata area 10 bytes not the same size as data area 12 bytes!\n");
}

TEST_F(AreaTest, DataMustBeContiguous) {
  // After the first 8 bytes the node 0x200-0x20b has 4 left, so the second segment moves to 0x300
  // and leaves a gap. idata is 0x10 bytes, the sum of both, so that the size check stays quiet.
  modules({"data size 8 flags 20", "data size 8 flags 20", "idata size 10 flags 0"});
  Outcome o = layout({"data:0x200.0x20b:0x300.0x3ff", "idata:0x1000"});
  EXPECT_EQ(o.err, "!ERROR area 'data' must be contiguous\n");
  EXPECT_EQ(segment("data", 1)->address, 0x300u);
}

TEST_F(AreaTest, FourthAllocationFailureEndsTheRun) {
  // Five segments of 16 bytes need 80, the range holds 8, hence the overflow of 72. That summary
  // appears once, after the first failure. The fourth failure exits, so the fifth segment is never
  // tried.
  modules({"text size 10 flags 0", "text size 10 flags 0", "text size 10 flags 0",
           "text size 10 flags 0", "text size 10 flags 0"});
  Outcome o = layout({"text:0x100.0x107"});
  EXPECT_TRUE(o.exited);
  const std::string one =
      "want size 16\n"
      "lo 256 hi 263 size 8\n"
      "!ERROR area 'text' not large enough\n";
  EXPECT_EQ(o.err, one + "!ERROR area 'text' overflows 0x0100-0x0107 by 0x48 (72) bytes\n" + one + one + one);
  EXPECT_EQ(area_state.allocation_failures, 4);
}

TEST_F(AreaTest, EmptySegmentInAnExhaustedNodeFails) {
  // The first segment uses up the node, leaving lo 264 above hi 263. Even a segment of size 0
  // needs a node with room, but a single failure does not end the run.
  modules({"text size 8 flags 0", "text size 0 flags 0"});
  Outcome o = layout({"text:0x100.0x107"});
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.err, "want size 0\nlo 264 hi 263 size 0\n!ERROR area 'text' not large enough\n");
}

TEST_F(AreaTest, AbsoluteConcatenatedAreaHasNoSpace) {
  // Flag 8 is absolute without the overlay bit 4. Such an area does not draw on the shared pool,
  // so without a base definition each segment fails.
  modules({"abs size 2 flags 8", "abs size 2 flags 8"});
  Outcome o = layout();
  EXPECT_EQ(o.err,
            "!ERROR no space left in section 'abs'\n!ERROR no space left in section 'abs'\n");
  // Absolute areas get no end symbol.
  EXPECT_EQ(sym_lookup("__abs_end", false), nullptr);
}

TEST_F(AreaTest, AbsoluteAreaAddressIsItsLowestSymbol) {
  feed(1, {"XL", "H 1 areas 2 global symbols", "A vector size 20 flags C", "S reset DefFFFE",
           "S nmi DefFFFC", "H 1 areas 0 global symbols", "A text size 2 flags 0"});
  Outcome o = layout();
  EXPECT_EQ(o.err, "");
  const Area* v = find_area("vector");
  // The lower of the two symbols decides, although it comes second in the record order.
  EXPECT_EQ(v->address, 0xfffcu);
  EXPECT_TRUE(v->state & AREA_BASE_SET);
  // Overlay segments stay at the area's address as placed.
  EXPECT_EQ(v->segments->address, 0u);
  EXPECT_EQ(value_of("nmi"), 0xfffcu);
  // The relocatable area after it does not follow it.
  EXPECT_EQ(find_area("text")->address, 0u);

  // A base definition lower than every symbol wins.
  link_reset_all();
  feed(1, {"XL", "H 1 areas 1 global symbols", "A vector size 20 flags C", "S reset DefFFFE"});
  o = layout({"vector:0xffe0"});
  EXPECT_EQ(find_area("vector")->address, 0xffe0u);
}

TEST_F(AreaTest, RelocatableOverlayAreaReservesItsSpace) {
  modules({"text size 10 flags 0", "ovl size 8 flags 4", "ovl size 20 flags 4",
           "lit size 4 flags 0"});
  Outcome o = layout({"text:0x1000.0x1fff"});
  EXPECT_EQ(o.err, "");
  const Area* ovl = find_area("ovl");
  EXPECT_EQ(ovl->address, 0x1010u);
  // Overlay segments share one start, so the area is as large as its largest segment, 0x20, not
  // the sum 0x28.
  EXPECT_EQ(ovl->size, 0x20u);
  EXPECT_EQ(segment("ovl", 0)->address, 0x1010u);
  EXPECT_EQ(segment("ovl", 1)->address, 0x1010u);
  EXPECT_EQ(value_of("__ovl_end"), 0x1030u);
  // The next area of the pool starts behind the overlay, not on it.
  EXPECT_EQ(find_area("lit")->address, 0x1030u);
}

TEST_F(AreaTest, LongAreaNamesGetCutEndSymbols) {
  std::string name(128, 'a');
  modules({name + " size 2 flags 0"});
  Outcome o = layout();
  EXPECT_EQ(o.err, "");
  // With its prefix and suffix the name would be 134 characters long. The cut at 128 drops "_end"
  // and the last two characters of the area name.
  std::string end = ("__" + name + "_end").substr(0, 128);
  const Symbol* s = sym_lookup(end.c_str(), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name.size(), 128u);
  EXPECT_EQ(sym_value(s), 2u);

  // Two names alike in their first 126 characters cannot both have one.
  link_reset_all();
  // The names differ only in their 128th character, which the cut removes, so both lead to the
  // same symbol.
  modules({name + " size 2 flags 0", name.substr(0, 127) + "b size 2 flags 0"});
  o = layout();
  EXPECT_EQ(o.err, "!ERROR areas '" + name + "' and '" + name.substr(0, 127) +
                       "b' have the same end symbol '" + end + "'\n");
}

TEST_F(AreaTest, BackwardRangeLeavesNothingToFollow) {
  modules({"text size 2 flags 0", "lit size 2 flags 0"});
  Outcome o = layout({"text:0x20000.0x100"});
  EXPECT_FALSE(o.exited);
  // One bad range gives four errors without an exit: the range itself, text's segment without
  // space, lit with no range to inherit, and then lit's own segment.
  EXPECT_EQ(o.err,
            "!ERROR invalid address range:0x20000.0x100\n"
            "!ERROR no space left in section 'text'\n"
            "!ERROR area 'text' has no address range for area 'lit' to follow\n"
            "!ERROR no space left in section 'lit'\n");
}

}  // namespace
