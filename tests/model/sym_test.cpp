/*
 * Exercises the linker's symbol table: lookup and walk order, definitions and references, values,
 * command-line definitions and the report of undefined symbols. The table, the areas, the module
 * list and the error count are shared global state, so the fixture resets the link before a test,
 * and a test that needs a second clean start resets it again. A test builds the areas and modules
 * it needs by hand, makes symbols on them, then checks the returned records, the walk or the
 * captured stderr. Error text and error count are checked separately, because some printed lines
 * are not counted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "input/lkread.h"
#include "link/lkexpr.h"
#include "model/lksym.h"

namespace {

class SymTest : public ::testing::Test {
 protected:
  // The error count has to restart as well: SymbolRecordEffects expects it to be 0 after its first
  // definition.
  void SetUp() override { link_reset_all(); }

  // A module of the link, as pass 1 would have built it.
  Header* add_header(const char* module) {
    // The undefined report goes through the headers in list order, so a test adds its modules in
    // the order it expects them to be printed.
    Header* h = reader_append_header();
    h->module_name = module;
    return h;
  }

  // Gives the area a single segment at the area's own address; a test that needs the two to differ
  // changes seg->address afterwards. With base_set false the address counts as not yet known, and
  // a command-line definition that reads a symbol in the area ends the link.
  AreaSegment* add_area(const char* name, uint32_t address, bool base_set) {
    Area* a = reader_append_area(name);
    a->address = address;
    a->state = base_set ? unsigned{AREA_BASE_SET} : 0u;
    AreaSegment* seg = new_record<AreaSegment>();
    seg->area = a;
    seg->address = address;
    a->segments = seg;
    return seg;
  }

  // Copies the names into std::string, so that the whole walk compares with a list of literals in
  // one step.
  std::vector<std::string> walk_names() {
    std::vector<std::string> names;
    sym_for_each([&](Symbol* s) { names.push_back(s->name); });
    return names;
  }
};

TEST_F(SymTest, BucketsAndChainsGiveTheWalkOrder) {
  // "ab" and "ba" have the same byte sum and share a bucket; the newer one
  // heads the chain.  "a" (97) lies in a lower bucket than both.
  Symbol* ab = sym_lookup("ab", true);
  // Both names sum to 97 + 98 = 195, so only the order of creation decides which of them the walk
  // meets first.
  Symbol* ba = sym_lookup("ba", true);
  Symbol* a = sym_lookup("a", true);
  EXPECT_EQ(sym_lookup("ab", false), ab);
  EXPECT_EQ(sym_lookup("ba", false), ba);
  EXPECT_EQ(sym_lookup("a", false), a);
  EXPECT_EQ(walk_names(), (std::vector<std::string>{"a", "ba", "ab"}));

  // Sums wrap at 512: 6 x 'U' (85) = 510 lies after "a"; 7 x 'U' = 595 % 512 = 83 before.
  sym_lookup("UUUUUU", true);
  sym_lookup("UUUUUUU", true);
  EXPECT_EQ(walk_names(), (std::vector<std::string>{"UUUUUUU", "a", "ba", "ab", "UUUUUU"}));
}

TEST_F(SymTest, BucketIsTheByteSumAtEveryLength) {
  // The sum is taken a word at a time; at every length (to past the 128
  // significant characters) and with bytes above 127 it places each name
  // as the plain sum of its bytes would, the newest first in its bucket.
  std::vector<std::string> names;
  uint32_t seed = 12345;
  // 1 + x % 255 gives 1 to 255: no zero byte that could end a name early, but plenty of bytes
  // above 127. The fixed seed produces the same names in each run.
  auto next_byte = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(1 + (seed >> 16) % 255);
  };
  // Up to 128 characters the names differ by their length. The longer ones have to differ within
  // their first 128 characters, or two of them would be one symbol and the walk would be shorter
  // than the expected list.
  for (size_t length = 1; length <= 140; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name.push_back(next_byte());
    names.push_back(name);
    sym_lookup(name, true);
  }
  // The cast to unsigned char matters: a byte of 0xC8 has to add 200, where a signed char would
  // add -56 and give another bucket.
  auto bucket = [](const std::string& name) {
    unsigned sum = 0;
    for (size_t i = 0; i < name.size() && i < size_t{LEX_NAME_MAX}; ++i) sum += static_cast<unsigned char>(name[i]);
    return sum % SYM_HASH_SIZE;
  };
  std::vector<std::string> expected;
  // Buckets run upwards, and within a bucket the names run from the last made to the first. The
  // test k-- > 0 compares before it decrements, so the body sees size - 1 down to 0 and the
  // unsigned index does not wrap inside it.
  for (unsigned b = 0; b < SYM_HASH_SIZE; ++b)
    for (size_t k = names.size(); k-- > 0;)
      if (bucket(names[k]) == b) expected.push_back(names[k].substr(0, LEX_NAME_MAX));
  EXPECT_EQ(walk_names(), expected);
}

TEST_F(SymTest, NamesAreSignificantTo128CharactersWithCase) {
  // Exactly at the limit: whatever follows these 128 characters is ignored, so even a lookup that
  // may create returns this same record.
  std::string base(128, 'x');
  Symbol* s = sym_lookup(base.c_str(), true);
  EXPECT_EQ(sym_lookup((base + "tail").c_str(), false), s);
  EXPECT_EQ(sym_lookup((base + "other").c_str(), true), s);
  EXPECT_EQ(s->name.size(), 128u);
  // 127 characters make a different name; a shared beginning is not a match.
  EXPECT_EQ(sym_lookup(base.substr(1).c_str(), false), nullptr);

  Symbol* lower = sym_lookup("foo", true);
  EXPECT_NE(sym_lookup("Foo", true), lower);
  EXPECT_EQ(sym_lookup("FOO", false), nullptr);
}

TEST_F(SymTest, ManySymbolsKeepTheirRecordsAndNames) {
  // Symbols lie in blocks of SYM_BLOCK records; across several blocks every
  // record stays where it was made and is found by its name again.
  std::vector<Symbol*> made;
  // Fills three blocks and puts five more records into a fourth.
  for (uint32_t i = 0; i < 3 * SYM_BLOCK + 5; ++i)
    made.push_back(sym_lookup("s" + std::to_string(i), true));
  EXPECT_EQ(sym_state.count, made.size());
  EXPECT_EQ(sym_state.index.count, made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i]->name, "s" + std::to_string(i));
    EXPECT_EQ(sym_lookup("s" + std::to_string(i), false), made[i]) << i;
    // Asking to create a name that exists returns its record; the count checked after the loop
    // shows that no second one was added.
    EXPECT_EQ(sym_lookup("s" + std::to_string(i), true), made[i]) << i;
  }
  EXPECT_EQ(sym_state.count, made.size());
  size_t walked = 0;
  sym_for_each([&](Symbol*) { ++walked; });
  EXPECT_EQ(walked, made.size());
  sym_reset();
  EXPECT_EQ(sym_lookup("s0", false), nullptr);
  EXPECT_EQ(sym_state.count, 0u);
}

TEST_F(SymTest, ValueRule) {
  AreaSegment* seg = add_area("text", 0x1100, true);
  // Moves the segment away from its area, so the result tells which address is used: 0x1120 + 4 =
  // 0x1124, while the area's would give 0x1104.
  seg->address = 0x1120;
  Symbol* rel = sym_define("rel", false, 4, seg);
  Symbol* abs = sym_define("abs", true, 4, seg);
  Symbol* bare = sym_define("bare", false, 9, nullptr);
  EXPECT_EQ(sym_value(rel), 0x1124u);
  EXPECT_EQ(sym_value(abs), 4u);
  EXPECT_EQ(sym_value(bare), 9u);
  // A moved symbol answers the new address as it is, with neither segment nor offset added.
  sym_set_moved(rel, 0x2000);
  EXPECT_EQ(sym_value(rel), 0x2000u);

  uint32_t out = 77;
  EXPECT_TRUE(sym_find_value("abs", &out));
  EXPECT_EQ(out, 4u);
  // 77 is a marker: a failed query has to leave the caller's variable untouched.
  out = 77;
  EXPECT_FALSE(sym_find_value("missing", &out));
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(sym_lookup("missing", false), nullptr);  // the query created nothing
}

TEST_F(SymTest, SymbolRecordEffects) {
  AreaSegment* seg = add_area("text", 0, false);
  testing::internal::CaptureStderr();
  Symbol* s = sym_define("twice", false, 1, nullptr);
  EXPECT_EQ(diag_state.error_count, 0);
  // A second definition is an error, yet it takes effect: the same record comes back with the new
  // value, segment and flags.
  EXPECT_EQ(sym_define("twice", true, 2, seg), s);
  EXPECT_EQ(diag_state.error_count, 1);
  EXPECT_EQ(s->value, 2u);
  EXPECT_EQ(s->segment, seg);
  EXPECT_EQ(s->flags, SYM_DEF | SYM_ABS);
  sym_define("twice", false, 3, seg);  // a plain redefinition is no longer absolute
  EXPECT_EQ(s->flags, SYM_DEF);

  // A reference with value 0 is silent. With value 5 it is reported and the value dropped, but the
  // symbol is still made, undefined and with value 0.
  sym_reference("ref0", 0);
  EXPECT_EQ(diag_state.error_count, 2);
  Symbol* r = sym_reference("ref1", 5);
  EXPECT_EQ(diag_state.error_count, 3);
  EXPECT_EQ(r->flags, 0u);
  EXPECT_EQ(r->value, 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "!ERROR multiple define: 'twice'\n!ERROR multiple define: 'twice'\n"
                 "!ERROR non zero S_REF\n");

  EXPECT_EQ(sym_define("$cb$1", false, 0, seg)->flags, SYM_DEF | SYM_CB);
  EXPECT_EQ(sym_define("$ce$1", false, 0, seg)->flags, SYM_DEF | SYM_CE);
  // The second dollar sign belongs to the prefix; without it the name is an ordinary definition.
  EXPECT_EQ(sym_define("$cb", false, 0, seg)->flags, SYM_DEF);
}

// One run of definitions, applied in the order of defs. A value of 0 means that only the error
// text is checked and name is not looked up.
struct GlobalsCase {
  std::vector<const char*> defs;
  const char* name;
  uint32_t value;
  std::string err;
};

TEST_F(SymTest, GlobalDefinitionsApplyInOrder) {
  // Order counts: with "y=x+1" first, x is reported as undefined and taken as 0, so y becomes 1
  // instead of 2. Either '=' or ':' separates name and expression, and blanks around them are
  // allowed.
  const GlobalsCase cases[] = {
      {{"x=1", "y=x+1"}, "y", 2, ""},
      {{"y=x+1", "x=1"}, "y", 1, "!E (command input(0): undefined symbol 'x'\n"},
      {{"z : 0x10 * 2"}, "z", 0x20, ""},
      {{"w 5"}, "w", 0, "!ERROR no '=' or ':' in global expression\n"},
  };
  for (const auto& c : cases) {
    link_reset_all();
    for (const char* d : c.defs) sym_add_global_def(d);
    testing::internal::CaptureStderr();
    sym_apply_globals();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.defs[0];
    uint32_t v = 0;
    if (c.value) {
      ASSERT_TRUE(sym_find_value(c.name, &v)) << c.defs[0];
      EXPECT_EQ(v, c.value) << c.defs[0];
      EXPECT_EQ(sym_lookup(c.name, false)->flags & (SYM_DEF | SYM_ABS), SYM_DEF | SYM_ABS);
    }
    // The flag has to be down again after failed definitions too, not only after good ones.
    EXPECT_FALSE(sym_state.cmdline_eval);
  }
}

TEST_F(SymTest, GlobalDefinitionWinsOverObjectDefinition) {
  AreaSegment* seg = add_area("text", 0x1100, true);
  Symbol* s = sym_define("foo", false, 4, seg);
  sym_add_global_def("foo=0x300");
  testing::internal::CaptureStderr();
  sym_apply_globals();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "!ERROR redefinition of symbol 'foo'\n");
  // The symbol stood at 0x1100 + 4. The definition rewrites that same record, clearing its
  // segment, so s now reads 0x300.
  EXPECT_EQ(s->segment, nullptr);
  EXPECT_EQ(sym_value(s), 0x300u);
  EXPECT_EQ(diag_state.error_count, 1);
}

TEST_F(SymTest, GlobalDefinitionRefusesAnUnplacedAddress) {
  AreaSegment* seg = add_area("text", 0, false);
  sym_define("start", false, 4, seg);
  sym_add_global_def("x=start+1");
  testing::internal::CaptureStderr();
  try {
    sym_apply_globals();
    FAIL() << "no exit";
  } catch (const LinkExit& e) {
    // The end of the link arrives as an exception carrying the exit status, so the test can go on
    // and collect the message.
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "!ERROR command line option: symbol 'start' address not yet known\n");

  // Once the area has its base, the same definition reads the address.
  link_reset_all();
  seg = add_area("text", 0x1100, true);
  sym_define("start", false, 4, seg);
  sym_add_global_def("x=start+1");
  sym_apply_globals();
  uint32_t v = 0;
  EXPECT_TRUE(sym_find_value("x", &v));
  // 0x1100 for the segment, 4 for start and 1 from the expression.
  EXPECT_EQ(v, 0x1105u);
}

TEST_F(SymTest, UndefinedReportNamesEveryReferringModule) {
  AreaSegment* first = add_area("text", 0x1100, true);
  Header* main_h = add_header("main");
  Header* util_h = add_header("util.c");
  Symbol* foo = sym_reference("foo", 0);
  Symbol* bar = sym_reference("bar", 0);
  Symbol* def = sym_define("def", false, 0, nullptr);
  // foo is listed twice in main, which gives two "undefined" lines for that module but only one
  // mention in the "referenced from" line. def is defined and does not appear.
  main_h->symbols = {foo, def, foo};
  util_h->symbols = {bar, foo};
  set_message_file("last.o");

  testing::internal::CaptureStderr();
  sym_report_undefined(stderr);
  // Bucket order: "bar" (309) before "foo" (324); headers in list order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "!ERROR file 'util.o': undefined symbol 'bar'\n"
            "!ERROR 'bar' is referenced from module 'util.c'\n"
            "!ERROR file 'main.o': undefined symbol 'foo'\n"
            "!ERROR file 'main.o': undefined symbol 'foo'\n"
            "!ERROR file 'util.o': undefined symbol 'foo'\n"
            "!ERROR 'foo' is referenced from module 'main', module 'util.c'\n");
  // Only the four "undefined symbol" lines count as errors; the two "referenced from" lines carry
  // the same prefix but are not counted.
  EXPECT_EQ(diag_state.error_count, 4);
  EXPECT_FALSE(diag_state.message_file.has_value());
  // Unplaced symbols now hang on the first segment of the link.
  EXPECT_EQ(foo->segment, first);
  EXPECT_EQ(def->segment, first);

  // On any other stream the same lines are plain text, still counted.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  sym_report_undefined(f);
  // C requires a reposition between writing to a stream and reading from it.
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  EXPECT_EQ(text,
            "file 'util.o': undefined symbol 'bar'\n"
            "file 'main.o': undefined symbol 'foo'\n"
            "file 'main.o': undefined symbol 'foo'\n"
            "file 'util.o': undefined symbol 'foo'\n");
  // Four more on top of the first report, whose count was not reset.
  EXPECT_EQ(diag_state.error_count, 8);
}

TEST_F(SymTest, UndefinedReportWithoutAnyArea) {
  Header* h = add_header("m");
  Symbol* s = sym_reference("lonely", 0);
  Symbol* a = sym_define("absolute", true, 3, nullptr);
  h->symbols = {s};
  testing::internal::CaptureStderr();
  sym_report_undefined(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "!ERROR file 'm.o': undefined symbol 'lonely'\n"
            "!ERROR 'lonely' is referenced from module 'm'\n");
  // With no segment in the link there is nothing to hang the symbols on, so the pointers stay null
  // and the report still has to work.
  EXPECT_EQ(s->segment, nullptr);
  EXPECT_EQ(a->segment, nullptr);
}

}  // namespace
