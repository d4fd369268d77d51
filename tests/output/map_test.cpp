// The map file, written from hand-built link models and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/outfile.h"

#include "compress/optimize.h"
#include "link/lkexpr.h"
#include "output/lkmap.h"
#include "outputmodel.h"
#include "testutil.h"

namespace {

// Two ways to the text under test: map() writes a whole map file under the base name set here, and
// block() runs the writer for a single area on a file of its own.
class Map : public ::testing::Test {
 protected:
  ScratchDir dir;

  void SetUp() override {
    link_reset_all();
    model_state.settings.base_name = dir.file("prog");
  }

  // The extension is passed on to the writer and also names the file read back, so a map written
  // under another name would not be found.
  std::string map(const char* ext = "mp") {
    map_write(ext);
    outfile_commit();  // what the driver does once the link has succeeded
    return dir.read(std::string("prog.") + ext);
  }

  // The map of just the given area, as one string.
  std::string block(const Area* area) {
    FILE* f = std::fopen(dir.file("block").c_str(), "w");
    write_area_map(f, area);
    // The close flushes the text to disk; read before it, the block could come back empty or cut
    // short.
    std::fclose(f);
    return dir.read("block");
  }
};

// Heads a relative area. Its columns are address and size, while kAbsHead below names the same two
// columns Start and End for an absolute one.
const char* const kRelHead =
    "\nArea                               Addr   Size   Decimal Bytes (Attributes)\n"
    "--------------------------------   ----   ----   ------- ----- ------------\n";
const char* const kAbsHead =
    "\nArea                               Start  End    Decimal Bytes (Attributes)\n"
    "--------------------------------   ----   ----   ------- ----- ------------\n";
// Has no newline at its end: each symbol line brings its own in front, and one more closes the
// block. An area that lists no symbols has no such heading at all.
const char* const kSymHead =
    "\n\n       Addr  Global Symbol\n      -----  --------------------------------";

TEST_F(Map, TextAreaWithOneSymbol) {
  Area* text = model::add_area("text", 0, 0x1100, 32);
  // The segment has no header, so the area map must do without knowing the module a segment came
  // from.
  AreaSegment* seg = model::add_segment(text, nullptr, 0x1100, 32);
  model::define("_main", seg, 0);
  EXPECT_EQ(block(text), std::string(kRelHead) +
                             "                            text   1100   0020 =     32. bytes "
                             "(rel,con,rom)" +
                             kSymHead + "\n       1100  _main\n");
}

TEST_F(Map, WholeMapOfSeveralAreasFilesAndDefinitions) {
  InputFile* crt = model::add_input("crt430.o");
  InputFile* main_o = model::add_input("main.o");
  InputFile* empty = model::add_input("empty.o");
  // Flagged as a library, it must appear as "<library>" in the list of files, without its path.
  InputFile* lib = model::add_input("/tmp/norvel-lib-123", true);
  Header* h_crt = model::add_header(crt, "crt0");
  Header* h_main = model::add_header(main_o, "main");
  Header* h_util = model::add_header(main_o, "util");
  Header* h_lib = model::add_header(lib, "memcpy");
  (void)empty;

  Area* text = model::add_area("text", 0, 0x1100, 0x36);
  Area* data = model::add_area("data", AREA_RAM, 0x200, 4);
  Area* none = model::add_area("bss", AREA_RAM, 0x204, 0);  // size 0: no block
  Area* vec = model::add_area("vector", AREA_ABS | AREA_OVR, 0xFFE0, 0x20);
  Area* marks = model::add_area("marks", AREA_ABS, 0, 0);  // absolute with a segment: a block
  Area* longname = model::add_area(std::string(40, 'L'), 0, 0x3000, 2);

  // Made first although it has the highest address, so the area's segments and symbols are not in
  // map order and __text_end has to be sorted to the end.
  AreaSegment* t_end = model::add_segment(text, nullptr, 0x1136, 0);
  AreaSegment* t_crt = model::add_segment(text, h_crt, 0x1100, 0x10);
  AreaSegment* t_main = model::add_segment(text, h_main, 0x1110, 0x20);
  AreaSegment* t_lib = model::add_segment(text, h_lib, 0x1130, 0x6);
  model::define("__text_end", t_end, 0);
  model::define("__start", t_crt, 0);
  model::define("_main", t_main, 0);
  // Three names share 0x1120 and are made in falling order; the map must list them by name, as
  // _a_same, _b_same, _util.
  model::define("_util", t_main, 0x10);
  model::define("_b_same", t_main, 0x10);
  model::define("_a_same", t_main, 0x10);
  // The $cb$ and $ce$ markers must be missing from the expected text, because the diagnostic level
  // is left at its reset value.
  model::define("$cb$1", t_main, 4);
  model::define("$ce$1", t_main, 8);
  model::define("_memcpy", t_lib, 0);
  AreaSegment* d_main = model::add_segment(data, h_main, 0x200, 4);
  model::define("_count", d_main, 2);
  model::add_segment(none, h_main, 0x204, 0);
  AreaSegment* v = model::add_segment(vec, h_crt, 0xFFE0, 0x20);
  // The map prints segment address plus value, 0xFFE0 + 0xFFFE = 0x1FFDE. The sum is neither cut
  // to 16 bits nor to four digits, so the line grows by one.
  model::define("_reset", v, 0xFFFE);
  // Empty like bss, but absolute, and so it does get a block, one without a symbol heading.
  model::add_segment(marks, h_util, 0, 0);
  // The name is 40 characters in a column of 32: it is printed in full and pushes the numbers to
  // the right.
  model::add_segment(longname, h_util, 0x3000, 2);
  sym_define("x", true, 0x10, nullptr);
  // The definition is recorded apart from the symbol itself; its text "x=0x10" comes out as "x =
  // 0x10".
  sym_add_global_def("x=0x10");
  define_base("text:0x1100", false);
  // No area is called foo, so its line is expected as it was given, "foo:0x100", while those of
  // text and data take the form "name = address".
  define_base("foo:0x100", false);
  define_base("data:0x200", false);

  std::string expected = std::string(kRelHead) +
                         "                            text   1100   0036 =     54. bytes "
                         "(rel,con,rom)" +
                         kSymHead +
                         "\n       1100  __start"
                         "\n       1110  _main"
                         "\n       1120  _a_same"
                         "\n       1120  _b_same"
                         "\n       1120  _util"
                         "\n       1130  _memcpy"
                         "\n       1136  __text_end\n" +
                         kRelHead +
                         "                            data   0200   0004 =      4. bytes "
                         "(rel,con,ram)" +
                         kSymHead + "\n       0202  _count\n" + kAbsHead +
                         "                          vector   FFE0   0020 =     32. bytes "
                         "(abs,ovr,rom)" +
                         kSymHead + "\n       1FFDE  _reset\n" + kAbsHead +
                         "                           marks   0000   0000 =      0. bytes "
                         "(abs,con,rom)\n" +
                         kRelHead + std::string(40, 'L') +
                         "   3000   0002 =      2. bytes (rel,con,rom)\n"
                         "\nFiles Linked      [ module(s) ]\n\n"
                         "crt430.o\t[ crt0 ]\n"
                         "main.o\t[ main, util ]\n"
                         "empty.o\t\n"
                         "<library>\t[ memcpy ]\n"
                         "\nUser Global Definitions\n\n"
                         "x = 0x10\n"
                         "\nUser Base Address Definitions\n\n"
                         "text = 0x1100\n"
                         "foo:0x100\n"
                         "data = 0x200\n"
                         "\n";
  // Compared as one string, so the order of the blocks and the blank lines between them count too.
  // empty.o has no modules and keeps only its tab, without brackets.
  EXPECT_EQ(map(), expected);
  EXPECT_EQ(diag_state.error_count, 0);
}

TEST_F(Map, CodeBlockMarkersOnlyWithDiagnostics) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  AreaSegment* seg = model::add_segment(text, nullptr, 0x1000, 0x10);
  // The markers are made before _f but lie behind it, so with diagnostics on they must be sorted
  // in among the ordinary symbols by address.
  model::define("$cb$keep", seg, 2);
  model::define("$ce$keep", seg, 6);
  model::define("_f", seg, 0);
  std::string quiet =
      std::string(kRelHead) +
      "                            text   1000   0010 =     16. bytes (rel,con,rom)" + kSymHead +
      "\n       1000  _f\n";
  EXPECT_EQ(block(text), quiet);
  // Raising the level is the only change between the two calls; the same model must now show the
  // markers at 1002 and 1006.
  model_state.settings.diag_level = 1;
  std::string loud =
      std::string(kRelHead) +
      "                            text   1000   0010 =     16. bytes (rel,con,rom)" + kSymHead +
      "\n       1000  _f\n       1002  $cb$keep\n       1006  $ce$keep\n";
  EXPECT_EQ(block(text), loud);
}

// A paged area has to start on a multiple of 256 and hold at most 256 bytes. 0x1100 with 256 bytes
// just passes, 257 is one too many, 0x1010 is off the boundary, and the last case breaks both
// rules.
TEST_F(Map, PagedAreasRepeatTheLayoutErrors) {
  struct {
    uint32_t address, size;
    const char* tail;
  } cases[] = {
      {0x1100, 256, ")"},
      {0x1010, 16, ")   Boundary Error"},
      {0x1100, 257, ")   Length Error"},
      {0x1010, 300, ")   Boundary / Length Error"},
  };
  for (auto& c : cases) {
    // Without the reset the area of the previous case would still be in the model when the next
    // zpage is made.
    link_reset_all();
    Area* p = model::add_area("zpage", AREA_PAG, c.address, c.size);
    char line[128];
    // Stops before the closing bracket, which belongs to the tail because the error text follows
    // it.
    std::snprintf(line, sizeof line,
                  "                           zpage   %04X   %04X = %6u. bytes (rel,con,pag,rom",
                  c.address, c.size, c.size);
    EXPECT_EQ(block(p), std::string(kRelHead) + line + c.tail + "\n");
  }
}

TEST_F(Map, ModuleListsWrapAfter80Characters) {
  InputFile* f = model::add_input("big.a.o");
  std::string n30(30, 'a'), n40(40, 'b'), n10(10, 'c'), n5(5, 'd');
  // Only the names count towards the limit, not the ", " between them: after 30 and 40 the line is
  // still open, and the 10 bring it to 80. The two short names then share the second line.
  for (const std::string& n : {n30, n40, n10, n5, n5}) model::add_header(f, n);
  InputFile* g = model::add_input("exact.o");
  // A single name that reaches the limit closes its line, but with no module left no empty bracket
  // may follow.
  model::add_header(g, std::string(80, 'e'));
  std::string out = map();
  size_t at = out.find("big.a.o");
  ASSERT_NE(at, std::string::npos);
  // 30 + 40 + 10 = 80 closes the line; the next module opens a new bracket.
  EXPECT_EQ(out.substr(at), "big.a.o\t[ " + n30 + ", " + n40 + ", " + n10 + " ]\n[ " + n5 + ", " +
                                n5 + " ]\n" + "exact.o\t[ " + std::string(80, 'e') + " ]\n\n\n");
}

TEST_F(Map, MapBeforeCompressionEndsWithTheUndefinedSymbols) {
  InputFile* f = model::add_input("main.o");
  Header* h = model::add_header(f, "main.c");
  Area* text = model::add_area("text", 0, 0x1000, 2);
  model::add_segment(text, h, 0x1000, 2);
  // A reference without a definition leaves the symbol undefined. It has to be listed with the
  // header as well, since the report names the file that refers to it.
  Symbol* s = sym_reference("_missing", 0);
  h->symbols.push_back(s);
  // The same symbol twice on purpose: repeats are not merged, so two lines are expected and the
  // error count goes up by two.
  h->symbols.push_back(s);
  std::string out = map("mp2");
  std::string tail =
      "\nfile 'main.o': undefined symbol '_missing'\nfile 'main.o': undefined symbol '_missing'\n";
  // Guards the substr() below: with a shorter map the subtraction would wrap around and throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(diag_state.error_count, 2);
}

TEST_F(Map, CompressedTextListsCreatedProceduresBeforeTheEndSymbol) {
  Area* text = model::add_area("text", 0, 0x1000, 0x40);
  // Added ahead of the segment that holds the code, though its address is at the area's end; the
  // sort must still bring __text_end last, behind the line for the created procedures.
  AreaSegment* end = model::add_segment(text, nullptr, 0x1040, 0);
  AreaSegment* seg = model::add_segment(text, nullptr, 0x1000, 0x40);
  model::define("__text_end", end, 0);
  model::define("_f", seg, 0x10);
  model::define("_g", seg, 0x20);
  // The compressor moved _g in front of _f; the order stays the original one.
  sym_set_moved(sym_lookup("_f", false), 0x1018);
  // _g now lies at 0x1008, below _f at 0x1018. The map prints these new addresses but sorts by the
  // old ones, 0x1010 and 0x1020, so _f stays first.
  sym_set_moved(sym_lookup("_g", false), 0x1008);
  sym_set_moved(sym_lookup("__text_end", false), 0x1030);
  model_state.settings.compressed = true;
  char procs[64];
  // The address is asked from the program instead of being written out, so the test fixes the
  // line's place and form but not its number.
  std::snprintf(procs, sizeof procs, "\n       %04X  <created procedures>",
                created_procs_address());
  // The area's own line keeps the size 0040 from before compression, although __text_end has moved
  // down to 1030.
  EXPECT_EQ(block(text),
            std::string(kRelHead) +
                "                            text   1000   0040 =     64. bytes (rel,con,rom)" +
                kSymHead + "\n       1018  _f\n       1008  _g" + procs +
                "\n       1030  __text_end\n");
  // Not compressed, or another area: no such line.
  model_state.settings.compressed = false;
  EXPECT_EQ(block(text).find("<created procedures>"), std::string::npos);
}

TEST_F(Map, SymbolOrderComparesUnsignedSums) {
  Area* a = model::add_area("text", 0, 0x20, 0x10);
  AreaSegment* seg = model::add_segment(a, nullptr, 0x20, 0x10);
  Symbol* low = model::define("low", seg, 0);
  // 0x7FFFFFF0 + 0x20 = 0x80000010, which is negative as a signed number and would then sort in
  // front of low.
  Symbol* high = model::define("high", seg, 0x7FFFFFF0);
  Symbol* wrap = model::define("wrap", seg, 0xFFFFFFF0);  // + 0x20 wraps to 0x10
  EXPECT_EQ(compare_symbol_address(low, high), -1);
  EXPECT_EQ(compare_symbol_address(high, low), 1);
  EXPECT_EQ(compare_symbol_address(low, low), 0);
  // The sum is taken in 32 bits before comparing: wrap has the larger value, 0xFFFFFFF0, but the
  // smaller address, 0x10 against 0x20.
  EXPECT_EQ(compare_symbol_address(wrap, low), -1);
}

// Large areas are ordered by a counting sort of the addresses and a sort of
// the names at one address: the order must be the one of comparing (address,
// name), whatever the bytes of the addresses and however long the shared
// start of the names.
TEST_F(Map, ManySymbolsAreOrderedByAddressThenName) {
  Area* a = model::add_area("text", 0, 0, 0x10);
  AreaSegment* seg = model::add_segment(a, nullptr, 0, 0x10);
  // The segment starts at 0, so these are the addresses themselves. They differ in each of the
  // four bytes and include neighbours across a carry, such as 0x00FF and 0x0100 or 0xFFFF and
  // 0x10000, which a sort by single bytes gets wrong if it mishandles one pass.
  const uint32_t values[] = {0x0000, 0x0001, 0x00FF, 0x0100, 0xFFFF, 0x10000, 0x123456,
                             0x01000000, 0xFFFFFFFF, 0x7F00, 0x0042};
  // Some names differ only behind a long common start, and "same_prefix_" is itself the start of
  // two others, so ties must be compared to the end of the name.
  const char* const names[] = {"a", "b", "same_prefix_long_1", "same_prefix_long_2", "same_prefix_",
                               "z", "_x"};
  std::vector<std::pair<uint32_t, std::string>> expected;
  int n = 0;
  for (int round = 0; round < 3; ++round)
    for (uint32_t v : values)
      for (const char* name : names) {
        // Three rounds of 11 addresses and 7 names make 231 symbols. The running number is part of
        // the name and takes part in its order, so at one address "a77" sorts behind "a154".
        std::string unique = std::string(name) + std::to_string(n++);  // names are unique
        model::define(unique.c_str(), seg, v);
        expected.push_back({v, unique});
      }
  ASSERT_GE(expected.size(), 64u);  // beyond the size sorted by comparisons alone
  // Pairs compare by address and then by name, with the characters taken as unsigned: the order
  // the map has to show.
  std::sort(expected.begin(), expected.end());
  std::string lines;
  for (const auto& [value, name] : expected) {
    char address[16];
    // Four digits are the minimum, so 0x42 prints as 0042 and 0xFFFFFFFF in full.
    std::snprintf(address, sizeof address, "%04X", value);
    lines += std::string("\n       ") + address + "  " + name;
  }
  const std::string got = block(a);
  const size_t at = got.find(kSymHead);
  ASSERT_NE(at, std::string::npos);
  // Starts behind the heading and runs to the end of the block, so a missing, doubled or extra
  // line fails as well as a misplaced one.
  EXPECT_EQ(got.substr(at + std::strlen(kSymHead)), lines + "\n");
}

// The symbols of an area are found in the order they were made, which is
// nearly the map's order in a real link; whatever that order, the map lists
// them by address, then name.  Each case makes the same symbols in another
// order: in order, with strays made early or late (main, made by the
// start-up code's reference), ties made backwards, and far from any order.
TEST_F(Map, SymbolsMadeInAnyOrderAreListedByAddressThenName) {
  constexpr int N = 300;
  // Three symbols at each address.
  auto address = [](int i) { return static_cast<uint32_t>(0x1100 + 2 * (i / 3)); };
  // Names run from s1000 to s1299. Their equal length makes the order of the strings the order of
  // the numbers, so in_order is also the order expected in the map.
  auto name = [](int i) { return std::to_string(1000 + i).insert(0, 1, 's'); };  // rising
  std::vector<int> in_order(N);
  for (int i = 0; i < N; ++i) in_order[i] = i;
  // Positions refer to the order as the earlier moves left it, and "to" counts after the element
  // has been taken out. So {N - 1, 0} followed by {0, 150} brings symbol 299 to the front and then
  // on to position 150.
  auto moved = [&](std::vector<std::pair<int, int>> moves) {  // (from, to) in turn
    std::vector<int> order = in_order;
    for (auto [from, to] : moves) {
      const int v = order[from];
      order.erase(order.begin() + from);
      order.insert(order.begin() + to, v);
    }
    return order;
  };
  std::vector<int> backwards(in_order.rbegin(), in_order.rend());
  std::vector<int> scattered;
  // As 137 and 300 have no common factor, the products modulo 300 meet each index exactly once: 0,
  // 137, 274, 111 and so on.
  for (int i = 0; i < N; ++i) scattered.push_back((i * 137) % N);  // 137 is prime to 300
  const struct {
    const char* what;
    std::vector<int> order;
  } cases[] = {
      {"in order", in_order},
      {"the highest made first", moved({{N - 1, 0}})},
      {"the highest made second", moved({{N - 1, 1}})},
      {"the lowest made last", moved({{0, N - 1}})},
      {"a few strays both ways",
       moved({{N - 1, 0}, {0, 150}, {200, 3}, {10, N - 1}, {N - 2, 100}})},
      {"every tenth made last", [&] {
         std::vector<int> o;
         // First the 270 symbols whose index does not end in 5, then the 30 that do: many strays,
         // spread evenly over the addresses.
         for (int i = 0; i < N; ++i)
           if (i % 10 != 5) o.push_back(i);
         for (int i = 5; i < N; i += 10) o.push_back(i);
         return o;
       }()},
      {"each tie made backwards", [&] {
         std::vector<int> o = in_order;
         // Swaps the first and third of each group of three, so 0, 1, 2 becomes 2, 1, 0: the
         // addresses still rise and only the names at one address are reversed.
         for (int i = 0; i + 2 < N; i += 3) std::swap(o[i], o[i + 2]);
         return o;
       }()},
      {"backwards", backwards},
      {"scattered", scattered},
  };
  for (const auto& c : cases) {
    // The cases use the same names, so the symbols of the last one have to go before they are
    // defined again.
    link_reset_all();
    Area* a = model::add_area("text", 0, 0x1100, 0x200);
    AreaSegment* seg = model::add_segment(a, nullptr, 0x1100, 0x200);
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (int i : c.order) {
      // A symbol's value is its offset in the segment, so the segment's start is taken off here
      // and comes back when the map adds the two.
      model::define(name(i), seg, address(i) - 0x1100);
      expected.push_back({address(i), name(i)});
    }
    std::sort(expected.begin(), expected.end());
    std::string lines;
    for (const auto& [value, sym] : expected) {
      char text[16];
      std::snprintf(text, sizeof text, "%04X", value);
      lines += std::string("\n       ") + text + "  " + sym;
    }
    const std::string got = block(a);
    const size_t at = got.find(kSymHead);
    ASSERT_NE(at, std::string::npos) << c.what;
    // The expected lines are the same for each case, as only the order of creation differs; the
    // case's name in the message tells which order went wrong.
    EXPECT_EQ(got.substr(at + std::strlen(kSymHead)), lines + "\n") << c.what;
  }
}

}  // namespace
