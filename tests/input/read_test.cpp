// The object reader: records of pass 1, the passes' differences, the line
// rules, and bad input.
#include <gtest/gtest.h>

#include <random>

#include "../link/coreb_harness.h"
#include "input/lkfile.h"

namespace {

class ReadTest : public testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }
  void TearDown() override { link_reset_all(); }
};

const std::vector<std::string> TWO_MODULES = {
    "XL",
    "H 2 areas 3 global symbols",
    "M main",
    "A text size A flags 0",
    "S _main Def0000",
    "S _helper Ref0000",
    "A data size 4 flags 20",
    "S _buf Def0002",
    "H 1 areas 1 global symbols",
    "M util",
    "A text size 6 flags 0",
    "S _helper Def0004",
};

TEST_F(ReadTest, Pass1BuildsHeadersAreasSegmentsAndSymbols) {
  Outcome o = capture([] { feed(1, TWO_MODULES); });
  EXPECT_EQ(o.err, "");
  const Header* h1 = reader_state.header_list;
  ASSERT_TRUE(h1 && h1->next && !h1->next->next);
  const Header* h2 = h1->next;
  EXPECT_EQ(h1->module_name, "main");
  EXPECT_EQ(h2->module_name, "util");
  EXPECT_EQ(h1->n_areas, 2u);
  EXPECT_EQ(h1->n_symbols, 3u);
  ASSERT_EQ(h1->areas.size(), 2u);
  ASSERT_EQ(h1->symbols.size(), 3u);

  const Area* text = reader_state.area_list;
  ASSERT_TRUE(text && text->next && !text->next->next);
  const Area* data = text->next;
  EXPECT_EQ(text->name, "text");
  EXPECT_EQ(data->name, "data");
  EXPECT_EQ(data->flags, AREA_RAM);
  EXPECT_EQ(find_area("data"), data);
  EXPECT_EQ(find_area("Data"), nullptr);

  // Two modules contribute to text, in reading order.
  const AreaSegment* s1 = text->segments;
  ASSERT_TRUE(s1 && s1->next && !s1->next->next);
  EXPECT_EQ(s1->header, h1);
  EXPECT_EQ(s1->size, 10u);
  EXPECT_EQ(s1->next->header, h2);
  EXPECT_EQ(s1->next->size, 6u);
  EXPECT_EQ(header_area(h1, 0), s1);
  EXPECT_EQ(header_area(h1, 1), data->segments);
  EXPECT_EQ(header_area(h1, 2), nullptr);

  // A definition refers to the segment of the most recent area record.
  const Symbol* buf = sym_lookup("_buf", false);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->segment, data->segments);
  EXPECT_EQ(buf->value, 2u);
  const Symbol* helper = sym_lookup("_helper", false);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->segment, s1->next);
  EXPECT_EQ(helper->value, 4u);
  EXPECT_EQ(header_symbol(h1, 1), helper);
  EXPECT_EQ(header_symbol(h2, 0), helper);
  EXPECT_EQ(header_symbol(h2, 1), nullptr);
}

TEST_F(ReadTest, SymbolsBeforeAreaRecords) {
  feed(1, {"H 1 areas 2 global symbols", "S early Equ0005", "A text size 2 flags 0",
           "H 1 areas 1 global symbols", "S second Def0001", "A data size 2 flags 0"});
  // Before any area record of the link: no segment at all.
  EXPECT_EQ(sym_lookup("early", false)->segment, nullptr);
  EXPECT_EQ(sym_lookup("early", false)->flags & SYM_ABS, unsigned{SYM_ABS});
  // Before its module's first area record: the previous module's segment.
  EXPECT_EQ(sym_lookup("second", false)->segment, find_area("text")->segments);
}

TEST_F(ReadTest, ConflictingAreaFlags) {
  Outcome o = capture([] {
    feed(1, {"H 1 areas 0 global symbols", "A text size 2 flags 0", "H 1 areas 0 global symbols",
             "A text size 2 flags 20", "H 1 areas 0 global symbols", "A text size 2 flags 0"});
  });
  EXPECT_EQ(o.err, "!ERROR conflicting flags in area 'text'\n");
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(diag_state.error_count, 1);
  EXPECT_EQ(find_area("text")->flags, 0u);
}

struct BadCase {
  const char* name;
  std::vector<std::string> lines;
  const char* message;
  bool fatal;
};

TEST_F(ReadTest, HeaderRuleViolations) {
  const BadCase cases[] = {
      {"module without header", {"M lonely"}, "!ERROR no header defined\n", false},
      {"area without header", {"A text size 0 flags 0"}, "!ERROR no header defined\n", true},
      {"symbol without header", {"S foo Def0000"}, "!ERROR no header defined\n", true},
      {"area overflow",
       {"H 2 areas 0 global symbols", "A a size 0 flags 0", "A b size 0 flags 0",
        "A c size 0 flags 0"},
       "!ERROR header area list overflow\n",
       true},
      {"symbol overflow",
       {"H 1 areas 0 global symbols", "A a size 0 flags 0", "S foo Def0000"},
       "!ERROR header symbol list overflow\n",
       true},
      {"symbol type",
       {"H 1 areas 1 global symbols", "A a size 0 flags 0", "S foo Xyz0000"},
       "!ERROR invalid symbol type X for 'foo'\n",
       true},
      {"symbol type missing",
       {"H 1 areas 1 global symbols", "S foo"},
       "!ERROR invalid symbol type ? for 'foo'\n",
       true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    link_reset_all();
    Outcome o = capture([&] { feed(1, c.lines); });
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.exited, c.fatal);
    if (o.exited) {
      EXPECT_EQ(o.status, 1);
    }
  }
}

TEST_F(ReadTest, MissingAndMalformedFieldsAreCounted) {
  const BadCase cases[] = {
      {"area without size", {"H 1 areas 0 global symbols", "A text"},
       "!ERROR 'A' record: missing number\n", false},
      {"header count not a number", {"H x areas 0 global symbols"},
       "!ERROR 'H' record: 'x' is not a number of radix 10\n", false},
      {"symbol value in the wrong radix",
       {"H 1 areas 1 global symbols", "A a size 0 flags 0", "S foo Def00FF"},
       "!ERROR 'S' record: '00FF' is not a number of radix 10\n", false},
      // One broken line gets one message, however many fields it lacks.
      {"two fields missing", {"H"}, "!ERROR 'H' record: missing number\n", false},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    link_reset_all();
    Outcome o = capture([&] { feed(1, c.lines); });
    EXPECT_EQ(o.err, c.message);
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(diag_state.error_count, 1);
  }
}

// The records of pass 1 in the assembler's form and in forms a little off
// it (which the reader takes by another path) read as the same modules,
// areas and symbols with the same messages.  Each case is one record after
// "XL" and, for areas and symbols, a header; the outcome is what the model
// holds, in short, and the messages.
std::string model_summary() {
  std::string s;
  for (const Header* h = reader_state.header_list; h; h = h->next) {
    s += 'H';
    s += std::to_string(h->n_areas) + "/" + std::to_string(h->n_symbols);
    for (const AreaSegment* seg : h->areas)
      s += " A" + seg->area->name + ":" + std::to_string(seg->size) + ":" +
           std::to_string(seg->area->flags);
    for (const Symbol* sym : h->symbols)
      s += " S" + sym->name.str() + ":" + std::to_string(sym->flags) + ":" +
           std::to_string(sym->value);
  }
  return s;
}

TEST_F(ReadTest, RecordFormsNearTheCommonOneReadAlike) {
  const std::string long_name(200, 'n');
  const std::string cut_name(LEX_NAME_MAX, 'n');
  struct Case {
    std::string record;
    std::string model;
    std::string err;
  };
  const std::string area_head = "H 1 areas 0 global symbols";
  const std::string sym_head = "H 1 areas 1 global symbols\nA text size 2 flags 0";
  const std::vector<Case> headers = {
      {"H 2 areas 4 global symbols", "H2/4", ""},
      {"H 2 areas 4", "H2/4", ""},
      {"H 2 areas 4 ", "H2/4", ""},
      {"H 2 areas 4;", "H2/4", ""},
      {"H 2 areas 4\tglobal", "H2/4", ""},
      {"H  2 areas 4 global symbols", "H2/4", ""},
      {"H 2 Areas 4 global symbols", "H2/4", ""},
      {"H 2 areas  4 global symbols", "H2/4", ""},
      {"H 1F areas 10 global symbols", "H31/16", ""},
      {"H 2 areas 4x global symbols", "H2/0",
       "!ERROR 'H' record: '4x' is not a number of radix 16\n"},
      {"H 2areas 4 global symbols", "H0/4",
       "!ERROR 'H' record: '2areas' is not a number of radix 16\n"},
      {"H 2 areas", "H2/0", "!ERROR 'H' record: missing number\n"},
      {"H 2 area", "H2/0", "!ERROR 'H' record: missing number\n"},
  };
  const std::vector<Case> areas = {
      {"A text size A flags 20", "H1/0 Atext:10:32", ""},
      {"A text size A flags 120", "H1/0 Atext:10:32", ""},
      {"A text size A flags 20 ", "H1/0 Atext:10:32", ""},
      {"A text size A flags 20;", "H1/0 Atext:10:32", ""},
      {"A text size A flags 20\t", "H1/0 Atext:10:32", ""},
      {"A text  size A flags 20", "H1/0 Atext:10:32", ""},
      {"A text size A  flags 20", "H1/0 Atext:10:32", ""},
      {"A  text size A flags 20", "H1/0 Atext:10:32", ""},
      {"A text sizes A flag 20", "H1/0 Atext:10:32", ""},
      {"A t$x.y_1 size 2 flags 0", "H1/0 At$x.y_1:2:0", ""},
      {"A 9lives size 2 flags 0", "H1/0 A9lives:2:0", ""},
      {"A +x size 2 flags 0", "H1/0 A+x:2:0", ""},
      {"A " + long_name + " size 2 flags 0", "H1/0 A" + cut_name + ":2:0", ""},
      {"A text size A flags", "H1/0 Atext:10:0", "!ERROR 'A' record: missing number\n"},
      // After a bad field the rest is read on as numbers, a word too.
      {"A text size G flags 0", "H1/0 Atext:0:15",
       "!ERROR 'A' record: 'G' is not a number of radix 16\n"},
      {"A text size Aflags 0", "H1/0 Atext:0:0",
       "!ERROR 'A' record: 'Aflags' is not a number of radix 16\n"},
      {"A text size A flags 2x", "H1/0 Atext:10:0",
       "!ERROR 'A' record: '2x' is not a number of radix 16\n"},
  };
  const std::vector<Case> symbols = {
      {"S f Def0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f Ref0000", "H1/1 Atext:2:0 Sf:0:0", ""},
      {"S f Equ0005", "H1/1 Atext:2:0 Sf:6:5", ""},
      {"S f Dez0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f Def0010 ", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f Def0010;", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f  Def0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S  f Def0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f Def 0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S f\tDef0010", "H1/1 Atext:2:0 Sf:2:16", ""},
      {"S _a.b$9 Def0010", "H1/1 Atext:2:0 S_a.b$9:2:16", ""},
      {"S " + long_name + " Def0001", "H1/1 Atext:2:0 S" + cut_name + ":2:1", ""},
      {"S f Def", "H1/1 Atext:2:0 Sf:2:0", "!ERROR 'S' record: missing number\n"},
      {"S f De", "H1/1 Atext:2:0 Sf:2:0", "!ERROR 'S' record: missing number\n"},
      {"S f D", "H1/1 Atext:2:0 Sf:2:0", "!ERROR 'S' record: missing number\n"},
      {"S f Def001G", "H1/1 Atext:2:0 Sf:2:0",
       "!ERROR 'S' record: '001G' is not a number of radix 16\n"},
      {"S f Def0010x", "H1/1 Atext:2:0 Sf:2:0",
       "!ERROR 'S' record: '0010x' is not a number of radix 16\n"},
  };
  for (const auto& [head, cases] : {std::pair{std::string(), &headers},
                                    std::pair{area_head, &areas}, std::pair{sym_head, &symbols}}) {
    for (const Case& c : *cases) {
      SCOPED_TRACE(c.record);
      link_reset_all();
      std::vector<std::string> lines = {"XL"};
      for (size_t at = 0, end; at < head.size(); at = end + 1) {
        end = std::min(head.find('\n', at), head.size());
        lines.push_back(head.substr(at, end - at));
      }
      lines.push_back(c.record);
      Outcome o = capture([&] { feed(1, lines); });
      EXPECT_EQ(model_summary(), c.model);
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(o.exited);
    }
  }
}

// An area record without a name, met twice: the second is looked up among
// the latest areas, where the first one's empty name points to no bytes.
TEST_F(ReadTest, AreaRecordsWithoutANameAreCountedTwice) {
  Outcome o = capture([&] {
    feed(1, {"H 1 areas 0 global symbols", "A ", "H 1 areas 0 global symbols", "A "});
  });
  EXPECT_EQ(o.err, "!ERROR 'A' record: missing number\n!ERROR 'A' record: missing number\n");
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(diag_state.error_count, 2);
}

// A module's tables hold two areas and four symbols in the header; beyond
// that they take the count the header announced at once, not a doubling.
TEST_F(ReadTest, AnnouncedCountsSizeTheTables) {
  std::vector<std::string> lines = {"XL", "H 3 areas A global symbols"};
  for (int a = 0; a < 3; ++a) {
    lines.push_back("A a" + std::to_string(a) + " size 2 flags 0");
    for (int s = 0; s < (a == 0 ? 4 : 3); ++s) lines.push_back("S s" + std::to_string(a) + std::to_string(s) + " Def0000");
  }
  lines.insert(lines.end(), {"H 2 areas 4 global symbols", "A b0 size 0 flags 0", "A b1 size 0 flags 0",
                             "S t0 Def0000", "S t1 Def0000", "S t2 Def0000", "S t3 Def0000"});
  Outcome o = capture([&] { feed(1, lines); });
  EXPECT_EQ(o.err, "");
  const Header* h = reader_state.header_list;
  ASSERT_TRUE(h && h->next);
  EXPECT_EQ(h->areas.size(), 3u);
  EXPECT_EQ(h->areas.capacity(), 3u);
  EXPECT_EQ(h->symbols.size(), 10u);
  EXPECT_EQ(h->symbols.capacity(), 10u);
  EXPECT_EQ(header_symbol(h, 9)->name, "s22");
  EXPECT_EQ(header_area(h, 2)->area->name, "a2");
  EXPECT_EQ(h->next->areas.capacity(), 2u);
  EXPECT_EQ(h->next->symbols.capacity(), 4u);
  EXPECT_EQ(header_symbol(h->next, 3)->name, "t3");
}

TEST_F(ReadTest, HugeHeaderCountsCostNothing) {
  Outcome o = capture([] {
    feed(1, {"XL", "H FFFFFFFF areas FFFFFFFF global symbols", "A text size 2 flags 0",
             "S foo Def0000"});
  });
  EXPECT_EQ(o.err, "");
  const Header* h = reader_state.header_list;
  ASSERT_TRUE(h);
  EXPECT_EQ(h->n_areas, 0xffffffffu);
  EXPECT_EQ(h->n_symbols, 0xffffffffu);
  EXPECT_LT(h->areas.capacity(), 16u);
  EXPECT_LT(h->symbols.capacity(), 16u);
  EXPECT_NE(header_area(h, 0), nullptr);
  // Below the announced count but never filled: no such entry.
  EXPECT_EQ(header_area(h, 1), nullptr);
  EXPECT_EQ(header_symbol(h, 7), nullptr);
}

TEST_F(ReadTest, RadixAndByteOrderRecords) {
  feed(1, {"XH"});
  EXPECT_EQ(lex_state.radix, 16);
  EXPECT_TRUE(lex_state.high_byte_first);
  feed(1, {"Q"});
  EXPECT_EQ(lex_state.radix, 8);
  EXPECT_TRUE(lex_state.high_byte_first);
  feed(1, {"DL"});
  EXPECT_EQ(lex_state.radix, 10);
  EXPECT_FALSE(lex_state.high_byte_first);
  // The byte-order letter must follow directly.
  feed(1, {"X H"});
  EXPECT_EQ(lex_state.radix, 16);
  EXPECT_FALSE(lex_state.high_byte_first);
  reader_restart();
  EXPECT_EQ(lex_state.radix, 10);
}

TEST_F(ReadTest, EachPassIgnoresTheOthersRecords) {
  Outcome o = capture([] {
    feed(1, {"H 1 areas 0 global symbols", "A text size 2 flags 0", "T 00 00 01 02",
             "R 00 00 00 00", "P 00 00 00 00", "", "   ", "; S commented Def0000", "Z what"});
  });
  EXPECT_EQ(o.err, "");
  o = capture([] {
    reader_restart();
    feed(2, {"H 1 areas 0 global symbols", "M renamed", "S late Def0000", "d whatever"});
  });
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(sym_lookup("late", false), nullptr);
  EXPECT_EQ(reader_state.header_list->module_name, "");
  EXPECT_EQ(reader_state.current_header, reader_state.header_list);
}

TEST_F(ReadTest, DirectivesRecordBaseDefinitions) {
  Outcome o = capture([] {
    feed(1, {"! b text:0x1100", "!x ignored", "!b text:0x1100", "!b data:0x200", "!b text:0x1200"});
  });
  EXPECT_EQ(o.err, "!ERROR conflicting segment addresses 'text': < text:0x1200> < text:0x1100>\n");
  const BaseDefinition* d = area_state.base_defs;
  ASSERT_TRUE(d && d->next && !d->next->next);
  EXPECT_EQ(d->name, "text");
  EXPECT_EQ(d->text, " text:0x1200");
  EXPECT_EQ(d->next->name, "data");
  // Pass 2 does not record them again.
  o = capture([] { feed(2, {"!b text:0x4000"}); });
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(area_state.base_defs->text, " text:0x1200");
}

// Files: messages carry the file and line; lines are read whole.
TEST_F(ReadTest, LongLinesAreOneRecordAndCountOnce) {
  ScratchDir dir;
  std::string padding(1100, ' ');
  dir.write("long.o", "H 1 areas 2 global symbols\n"
                      "A text size 2 flags 0" + padding + "S bogus Def0000\n"
                      "S foo Ref0001\n");
  LinkResult r = link_files(dir, {"long.o"});
  // The tail of the long line is not a record of its own, and the line
  // after it is line 3.
  EXPECT_EQ(sym_lookup("bogus", false), nullptr);
  EXPECT_EQ(count_of(r.outcome.err, "!E " + dir.file("long.o") + "(3): non zero S_REF\n"), 1)
      << r.outcome.err;
}

TEST_F(ReadTest, CrLfLinesReadLikeLf) {
  ScratchDir dir;
  const char* lf = "XH\nH 1 areas 0 global symbols\nA text size 2 flags 0\nT 11 00 AB CD\nR 00 00 00 00\n";
  std::string crlf;
  for (const char* p = lf; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  dir.write("lf.o", lf);
  dir.write("crlf.o", crlf);
  LinkResult a = link_files(dir, {"lf.o"});
  LinkResult b = link_files(dir, {"crlf.o"});
  EXPECT_EQ(a.outcome.err, "");
  EXPECT_EQ(b.outcome.err, "");
  EXPECT_EQ(a.records, ":021100" "00ABCD" "75\n:00000001FF\n");
  EXPECT_EQ(a.records, b.records);
}

// Both passes meet the same lines: a newline ends a line, one carriage
// return before it (or before the end of the text) is dropped, a tab is a
// blank, and any other control byte or DEL makes the whole line binary data,
// which pass 1 reports with its line number and no pass reads.  The cases
// put control bytes on both sides of eight-byte boundaries too.
// The lines both passes read from one file, which is taken as the library's
// extract so that a missing header is no complaint, and the messages.
Outcome read_both_passes(const std::string& path, std::vector<std::string> (&walks)[2]) {
  link_reset_all();
  return capture([&] {
    InputFile* f = new_record<InputFile>();
    f->name = path;
    f->is_extract = true;
    model_state.files = f;
    for (int pass = 1; pass <= 2; ++pass) {
      reader_restart(pass);
      while (read_line()) walks[pass - 1].push_back(lex_state.lex_cursor);
    }
  });
}

// The lines of both passes with their line numbers, and the messages, when
// the routing has said which letters each pass reads (as in a link): pass 1
// then cuts the text whole and walks its own lines, pass 2 the lines pass 1
// kept.  Both passes are given every letter here.
struct RoutedWalk {
  std::vector<std::pair<std::string, int>> walks[2];
  std::string err;
};
RoutedWalk read_routed(const std::string& path, bool routed) {
  RoutedWalk w;
  link_reset_all();
  w.err = capture([&] {
            InputFile* f = new_record<InputFile>();
            f->name = path;
            f->is_extract = true;
            model_state.files = f;
            if (routed) reader_route_letters([](int) { return true; }, [](int) { return true; });
            for (int pass = 1; pass <= 2; ++pass) {
              reader_restart(pass);
              while (read_line())
                w.walks[pass - 1].push_back({lex_state.lex_cursor, diag_state.message_line});
              // Where every walk leaves the messages: the file's last line.
              w.walks[pass - 1].push_back({"(end)", diag_state.message_line});
            }
          }).err;
  return w;
}

// The routed walks against the plain ones of the same text: the same lines
// with the same numbers, less the empty lines and comments (no record), and
// the same messages.
void expect_routed_walk_alike(const std::string& path, const std::string& label) {
  RoutedWalk plain = read_routed(path, false);
  RoutedWalk routed = read_routed(path, true);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::pair<std::string, int>> want;
    for (const auto& [line, number] : plain.walks[pass]) {
      const size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] != ';') want.push_back({line, number});
    }
    EXPECT_EQ(routed.walks[pass], want) << label << " pass " << pass + 1;
  }
  EXPECT_EQ(routed.err, plain.err) << label;
}

TEST_F(ReadTest, LineEndsAndBinaryLinesAreTheSameInBothPasses) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
    std::vector<int> binary;  // line numbers
  };
  const std::string long_line(5000, 'L');
  const std::vector<Case> cases = {
      {"a\nb", {"a", "b"}, {}},
      {"a\r\nb\r", {"a", "b"}, {}},
      {"a\r\r\nb\n", {"b"}, {1}},
      {"a\tb\n\n", {"a\tb", ""}, {}},
      {"x\x7fy\nz\n", {"z"}, {1}},
      {std::string("p\0q\r\nr", 6), {"r"}, {1}},
      {"\r\n\r\n\n", {"", "", ""}, {}},
      {"\rX\n\r", {""}, {1}},
      {long_line + "\r\n" + long_line, {long_line, long_line}, {}},
      {"abcdefgh\x01ijklmnop\nabcdefg\n12345678\n", {"abcdefg", "12345678"}, {1}},
      {"abcdefghijklmno\x1f\r\nq", {"q"}, {1}},
      // Bytes from 0x80 on are no control bytes, next to ones that are.
      {"\xc3\xa9\xff\x80" "abc\x01\n\xff\xff\xff\xff\xff\xff\xff\xff\nok\x7f\x80",
       {"\xff\xff\xff\xff\xff\xff\xff\xff"}, {1, 3}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("t.o", c.text);
    std::vector<std::string> walks[2];
    Outcome o = read_both_passes(dir.file("t.o"), walks);
    std::string want;
    for (int line : c.binary)
      want += "!E <library>(" + std::to_string(line) + "): binary data where a record should be\n";
    EXPECT_EQ(walks[0], c.lines) << testing::PrintToString(c.text);
    EXPECT_EQ(walks[1], c.lines) << testing::PrintToString(c.text);
    EXPECT_EQ(o.err, want) << testing::PrintToString(c.text);
    expect_routed_walk_alike(dir.file("t.o"), testing::PrintToString(c.text));
  }
}

// Pass 1 of a link cuts a text in windows of 64 bytes: lines that end at,
// before and after a window's edge, a carriage return and its newline on
// either side of one, tabs, blanks and comments, texts shorter than a
// window, and a last line without its newline in the last window, read as
// in a plain walk.
TEST_F(ReadTest, RoutedWalksCutLinesAsPlainOnes) {
  const std::string a62(62, 'a'), a63(63, 'a'), a64(64, 'a'), b70(70, 'b');
  const std::vector<std::string> texts = {
      "",
      "\n",
      "H",
      "H\n",
      "  H 1\n\n; c\n\tT 0",
      a63 + "\n" + a64 + "\n" + a62 + "\r\n" + a63 + "\r\nT",
      a62 + "\r\n" + "x\n",  // a carriage return and its newline end a window
      a63 + "\r\n" + "y\r",  // one ends a window, its newline starts the next
      a64 + "\t" + b70 + "\t\n" + "\t\t\n" + a63,
      a64 + a64 + a64,  // one line, no control byte at all
      a63 + "\n" + std::string(20, ' ') + "\n" + "; " + b70 + "\n" + "S a Def0000",
      b70 + "\x01\n" + a63 + "\n" + "\x7f" + "\n" + "z",
      "S a Def0000\n" + a63 + "\x02",
      std::string("T 00\n\0\nR 00\n", 12) + a64 + "\r",
  };
  for (const std::string& text : texts) {
    ScratchDir dir;
    dir.write("t.o", text);
    expect_routed_walk_alike(dir.file("t.o"), testing::PrintToString(text));
  }
}

// The scan for control bytes goes by sixteen and eight bytes at a time and
// then byte by byte: every kind of byte at every place of a line of every
// length up to 40 must come out alike, in both passes.  One file per length
// holds all its lines, and a plain line without its newline ends it.
TEST_F(ReadTest, ControlBytesAreFoundAtEveryPlace) {
  struct Kind {
    char byte;
    bool binary;
  };
  const Kind kinds[] = {{'\x01', true}, {'\x1f', true}, {'\x7f', true}, {'\0', true},  {'\r', true},
                        {'\x80', false}, {'\xff', false}, {'\x7e', false}, {' ', false}, {'\t', false}};
  ScratchDir dir;
  for (size_t length = 1; length <= 40; ++length) {
    std::string text, want_err;
    std::vector<std::string> want_lines;
    int number = 0;
    for (size_t at = 0; at < length; ++at) {
      for (const Kind& kind : kinds) {
        std::string line(length, 'a');
        line[at] = kind.byte;
        text += line + "\n";
        ++number;
        if (kind.byte == '\r' && at + 1 == length)  // dropped before the newline
          want_lines.push_back(line.substr(0, at));
        else if (kind.binary)
          want_err += "!E <library>(" + std::to_string(number) + "): binary data where a record should be\n";
        else
          want_lines.push_back(line);
      }
    }
    text += std::string(length, 'z');
    want_lines.push_back(std::string(length, 'z'));
    dir.write("t.o", text);
    std::vector<std::string> walks[2];
    Outcome o = read_both_passes(dir.file("t.o"), walks);
    EXPECT_EQ(walks[0], want_lines) << "length " << length;
    EXPECT_EQ(walks[1], want_lines) << "length " << length;
    EXPECT_EQ(o.err, want_err) << "length " << length;
    expect_routed_walk_alike(dir.file("t.o"), "length " + std::to_string(length));
  }
}

TEST_F(ReadTest, LastLineWithoutNewlineCounts) {
  ScratchDir dir;
  dir.write("x.o", "H 1 areas 1 global symbols\nS foo Ref0001");
  LinkResult r = link_files(dir, {"x.o"});
  EXPECT_NE(r.outcome.err.find("!E " + dir.file("x.o") + "(2): non zero S_REF"), std::string::npos)
      << r.outcome.err;
}

TEST_F(ReadTest, MissingFileIsFatal) {
  ScratchDir dir;
  LinkResult r = link_files(dir, {"absent.o"});
  EXPECT_TRUE(r.outcome.exited);
  EXPECT_EQ(r.outcome.err, "!ERROR cannot open '" + dir.file("absent.o") + "'\n");
}

TEST_F(ReadTest, ExtractEntryIsNamedLibrary) {
  ScratchDir dir;
  dir.write("ext.o", "H 1 areas 1 global symbols\nS foo Ref0001\n");
  link_reset_all();
  Outcome o = capture([&] {
    InputFile* f = new_record<InputFile>();
    f->name = dir.file("ext.o");
    f->is_extract = true;
    model_state.files = f;
    reader_restart();
    while (read_line()) dispatch_record(1);
  });
  EXPECT_EQ(o.err, "!E <library>(2): non zero S_REF\n");
}

TEST_F(ReadTest, BinaryLinesAndFilesWithoutModulesAreReported) {
  ScratchDir dir;
  dir.write("bin.o", std::string("H 1 areas 0 global symbols\nA te\0xt size 0 flags 0\n", 50));
  dir.write("empty.o", "");
  dir.write("comments.o", "; nothing but a comment\n\n");
  LinkResult r = link_files(dir, {"bin.o", "empty.o", "comments.o"});
  EXPECT_FALSE(r.outcome.exited);
  EXPECT_EQ(r.outcome.err, "!E " + dir.file("bin.o") + "(2): binary data where a record should be\n" +
                               "!E " + dir.file("empty.o") +
                               "(0): no object module in this file (no header record)\n" + "!E " +
                               dir.file("comments.o") +
                               "(2): no object module in this file (no header record)\n");
  // The binary line is not read as a record in either pass.
  EXPECT_EQ(find_area("te"), nullptr);
  EXPECT_EQ(diag_state.error_count, 3);
}

TEST_F(ReadTest, BinaryGarbageNeverCrashes) {
  ScratchDir dir;
  std::mt19937 rng(430);
  for (int round = 0; round < 20; ++round) {
    std::string junk;
    size_t n = 1 + rng() % 20000;
    // Mostly record letters, digits and blanks, so the records get far.
    const char alphabet[] = "HAMSTRPXDQd!b 0123456789ABCDEF\n\t;\r\0\xff";
    for (size_t k = 0; k < n; ++k)
      junk += (rng() % 4 == 0) ? static_cast<char>(rng() & 0xff)
                               : alphabet[rng() % (sizeof alphabet - 1)];
    dir.write("junk.o", junk);
    LinkResult r = link_files(dir, {"junk.o"});
    if (r.outcome.exited) {
      EXPECT_EQ(r.outcome.status, 1);
    }
    // Whatever happened was said: no silent failure.
    if (diag_state.error_count > 0 || r.outcome.exited) {
      EXPECT_NE(r.outcome.err, "");
    }
  }
}

// Between the passes the texts keep only the lines pass 2 reads; every other
// line becomes an empty one, so pass 2 meets as many lines, its records
// unchanged, and the texts of the shared blocks take less room.
TEST_F(ReadTest, SqueezedTextsKeepWhatPass2ReadsLineForLine) {
  const std::vector<std::string> texts = {
      "XL\nH 2 areas 1 global symbols\nM m\nA text size 2 flags 0\n; a comment\nS f Def0000\n"
      "T 00 00 01 02\nR 00 00 00 00\n",
      "  DH\r\n\tH 1 areas 0 global symbols\r\nd debug\r\nA bss size 0 flags 0\r\nP 00 00 00 00\r\n"
      "bin\x01ary\n!b text = 0x100\nQ",
      "H 0 areas 0 global symbols\nM x",
      "XH\n; the end",
  };
  ScratchDir dir;
  link_reset_all();
  std::vector<InputFile*> files;
  InputFile** tail = &model_state.files;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".o";
    dir.write(name, texts[i]);
    InputFile* f = new_record<InputFile>();
    f->name = dir.file(name);
    f->is_extract = true;  // no complaint about a file without a header
    *tail = f;
    tail = &f->next;
    ASSERT_NE(file_store_read(f, dir.file(name)), nullptr);
    files.push_back(f);
  }
  size_t before = 0;
  for (const InputFile* f : files) before += file_store_find(f)->size;
  std::vector<std::string> walks[2];
  capture([&] {
    for (int pass = 1; pass <= 2; ++pass) {
      reader_restart(pass);
      while (read_line()) walks[pass - 1].push_back(lex_state.lex_cursor);
      if (pass == 1) reader_squeeze_texts();
    }
  });
  std::vector<std::string> want;
  for (const std::string& line : walks[0]) {
    const size_t first = line.find_first_not_of(" \t");
    const char letter = first == std::string::npos ? '\0' : line[first];
    want.push_back(std::string("XDQHATRP").find(letter) != std::string::npos && letter ? line : "");
  }
  // (The binary line is no line of pass 1's walk; pass 2 meets it empty.)
  ASSERT_EQ(walks[0].size(), 19u);
  want.insert(want.begin() + 13, "");
  size_t after = 0;
  for (const InputFile* f : files) after += file_store_find(f)->size;
  if (DIAG_RECORD_OWN_BLOCKS) {
    // Under AddressSanitizer every text is a block of its own, not shared,
    // and is left whole.
    EXPECT_EQ(walks[1], walks[0]);
    EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(walks[1], want);
    EXPECT_LT(after, before);
  }
}

}  // namespace

// With the routing's letters given, pass 2 walks only the lines of those
// records that pass 1 noted, each with its own line number: blanks before
// the letter, comments, binary lines and other records are left out, and
// a second pass 2 walks the same list.  Pass 1 gets its own letters only.
// After each walk the messages name the last line, as after a whole walk.
TEST_F(ReadTest, Pass2WalksTheLinesPass1KeptForIt) {
  ScratchDir dir;
  dir.write("t.o", "H 1 areas 0 global symbols\nS _a Def0000\n  T 01\n;T no record\nT\x01 binary\n\tR 02\nT 03\n; the end");
  link_reset_all();
  std::vector<std::pair<std::string, int>> walks[3];
  Outcome o = capture([&] {
    InputFile* f = new_record<InputFile>();
    f->name = dir.file("t.o");
    f->is_extract = true;
    model_state.files = f;
    reader_route_letters([](int letter) { return letter != 'T'; },
                         [](int letter) { return letter == 'T' || letter == 'R'; });
    for (int walk = 0; walk < 3; ++walk) {
      reader_restart(walk == 0 ? 1 : 2);
      while (read_line()) walks[walk].push_back({lex_state.lex_cursor, diag_state.message_line});
      // Where every walk leaves the messages: the file's last line.
      EXPECT_EQ(diag_state.message_line, 8) << walk;
    }
  });
  EXPECT_EQ(o.err, "!E <library>(5): binary data where a record should be\n");
  // Pass 1 meets no "T" record (its letters leave it out), nor a comment.
  const std::vector<std::pair<std::string, int>> first = {
      {"H 1 areas 0 global symbols", 1}, {"S _a Def0000", 2}, {"\tR 02", 6}};
  EXPECT_EQ(walks[0], first);
  const std::vector<std::pair<std::string, int>> kept = {{"  T 01", 3}, {"\tR 02", 6}, {"T 03", 7}};
  EXPECT_EQ(walks[1], kept);
  EXPECT_EQ(walks[2], kept);
}

// A pass 1 over texts that an earlier pass 1 has cut already walks them
// line by line: it meets the same lines with the same numbers, keeps the
// same ones for pass 2, and leaves the messages at the last line.
TEST_F(ReadTest, ASecondPass1OverCutTextsWalksThemAlike) {
  ScratchDir dir;
  dir.write("t.o", "H 1 areas 0 global symbols\nT 01\nT\x01 binary\nS _a Def0000\n; the end\n");
  link_reset_all();
  std::vector<std::pair<std::string, int>> walks[3];
  int last[3] = {};
  Outcome o = capture([&] {
    InputFile* f = new_record<InputFile>();
    f->name = dir.file("t.o");
    f->is_extract = true;
    model_state.files = f;
    reader_route_letters([](int letter) { return letter != 'T'; },
                         [](int letter) { return letter == 'T'; });
    for (int walk = 0; walk < 3; ++walk) {
      reader_restart(walk < 2 ? 1 : 2);
      while (read_line()) walks[walk].push_back({lex_state.lex_cursor, diag_state.message_line});
      last[walk] = diag_state.message_line;
    }
  });
  const std::string binary = "!E <library>(3): binary data where a record should be\n";
  EXPECT_EQ(o.err, binary + binary);
  const std::vector<std::pair<std::string, int>> own = {{"H 1 areas 0 global symbols", 1},
                                                        {"S _a Def0000", 4}};
  EXPECT_EQ(walks[0], own);
  EXPECT_EQ(walks[1], own);
  const std::vector<std::pair<std::string, int>> kept = {{"T 01", 2}};
  EXPECT_EQ(walks[2], kept);
  EXPECT_EQ(last[0], 5);
  EXPECT_EQ(last[1], 5);
  EXPECT_EQ(last[2], 5);
}

// A text of 64 KiB or more keeps no lines (their places would not fit the
// list): pass 2 walks it whole, line numbers and all.
TEST_F(ReadTest, Pass2WalksALongTextWhole) {
  ScratchDir dir;
  const std::string comment = "; " + std::string(70000, 'c');
  dir.write("t.o", "H 1 areas 0 global symbols\n" + comment + "\nS _a Def0000\nT 01\n");
  link_reset_all();
  std::vector<std::pair<std::string, int>> walk;
  Outcome o = capture([&] {
    InputFile* f = new_record<InputFile>();
    f->name = dir.file("t.o");
    f->is_extract = true;
    model_state.files = f;
    reader_route_letters([](int) { return true; }, [](int letter) { return letter == 'T'; });
    reader_restart(1);
    while (read_line()) {
    }
    reader_restart(2);
    while (read_line()) walk.push_back({lex_state.lex_cursor, diag_state.message_line});
  });
  EXPECT_EQ(o.err, "");
  const std::vector<std::pair<std::string, int>> all = {
      {"H 1 areas 0 global symbols", 1}, {comment, 2}, {"S _a Def0000", 3}, {"T 01", 4}};
  EXPECT_EQ(walk, all);
}

// A record of pass 2 is reported at its own line after lines it skipped.
TEST_F(ReadTest, Pass2MessagesNameTheirLine) {
  ScratchDir dir;
  dir.write("t.o",
            "XH\nH 1 areas 1 global symbols\nM m\nA text size 2 flags 0\nS _x Def0000\n; note\n"
            "T 11 00 ZZ CD\nR 00 00 00 00\n");
  LinkResult r = link_files(dir, {"t.o"});
  EXPECT_EQ(r.outcome.err, "!E " + dir.file("t.o") + "(7): 'T' record: 'ZZ' is not a number of radix 16\n");
}
