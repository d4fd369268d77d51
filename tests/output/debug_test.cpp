// Debug records: the record grammar of pass 1 and the .dbg writer, and the
// COFF symbols the same walk builds.
#include "output/debug.h"

#include <gtest/gtest.h>

#include "base/outfile.h"

#include "coffreader.h"
#include "output/coff.h"
#include "outputmodel.h"
#include "testutil.h"

namespace {

class Debug : public ::testing::Test {
 protected:
  ScratchDir dir;

  void SetUp() override {
    // The linker keeps its state in globals that outlive a test, so the reset comes first and the
    // settings below are made on top of it.
    link_reset_all();
    setenv("SOURCE_DATE_EPOCH", "1", 1);
    // Warnings raised while records are fed carry this name and the record's position, as in
    // "main.o(3)".
    set_message_file("main.o");
    lex_state.radix = 16;
    model_state.settings.base_name = dir.file("prog");
    model_state.settings.debug_level = 1;
  }

  // Runs the .dbg writer and returns the file's text. When the writer stops with LinkExit, neither
  // the commit nor the read is reached.
  std::string write() {
    write_debug_file(model_state.settings.base_name.c_str());
    outfile_commit();  // what the driver does once the link has succeeded
    return dir.read("prog.dbg");
  }
};

const char* const kHead = "QUILLMARSH DEBUG FORMAT\nVERSION 1.1\nCPU MSP430\n";

TEST_F(Debug, OneFunctionInOneSegment) {
  Area* text = model::add_area("text", 0, 0x1100, 0x10);
  model::add_segment(text, nullptr, 0x1100, 0x10);
  model::feed_debug({"dbfile main.c", "dbfunc x _main 0 int", "dbline FFFFFFFF 0", "dbline 5 0",
                     "dbline 6 4", "dbline 0 A"});
  // BLOCK has no line number of its own record; it borrows 5 from the line record that follows.
  EXPECT_EQ(write(), std::string(kHead) +
                         "FILE main.c\n"
                         "FUNC _main 1100 int\n"
                         "BLOCK 5 1100\n"
                         "LINE 5 1100\n"
                         "LINE 6 1104\n"
                         "FUNCEND 110A\n");
}

// Two modules, two areas: merged sources, directories, blocks, locals,
// registers, statics, globals, structures and unions.
TEST_F(Debug, ModulesAreasAndEveryLineForm) {
  Area* text = model::add_area("text", 0, 0x1100, 0x30);
  Area* data = model::add_area("data", AREA_RAM, 0x200, 6);
  InputFile* main_o = model::add_input("main.o");
  InputFile* util_o = model::add_input("util.o");
  Header* h1 = model::add_header(main_o, "main");
  Header* h2 = model::add_header(util_o, "util");

  AreaSegment* t1 = model::add_segment(text, h1, 0x1100, 0x20);
  // This symbol at offset 0 of the segment is where the closing START 1100 comes from.
  model::define("__start", t1, 0);
  // The writer prints in its own order: the union and the locals come out right after BLOCK,
  // before the first LINE. FFFFFFFE is read as -2 for the local's offset but closes a block in a
  // dbline, register C prints as 12, and dbstack leaves no line at all.
  model::feed_debug({
      "dbfile c:/src/main.c",
      "dbstruct 4 point",
      "dbfield 0 x I",
      "dbfield 2 y I",
      "dbfunc G _main 0 fI",
      "dbstack 6",
      "dbline FFFFFFFF 0",
      "dbsym l i FFFFFFFE I",
      "dbsym r p C pS[point]",
      "dbunion 2 u",
      "dbfield 0 c c",
      "dbfield 0 s I",
      "dbline 5 0",
      "dbline 6 4",
      "dbline FFFFFFFE 8",
      "dbline 7 8",
      "dbline 0 C",
  });
  // No dbfile follows the new segment, so _count stays with the text area's main.c and prints
  // there. The _flag record further down does follow a dbfile, which makes a second main.c under
  // the data area.
  model::add_segment(data, h1, 0x200, 4);
  model::feed_debug({"dbsym e _count 0 I"});

  // The function named "?" gets no FUNC, BLOCK or FUNCEND, just its LINE entries, and it may lack
  // the opening FFFFFFFF record.
  model::add_segment(text, h2, 0x1120, 0x10);
  model::feed_debug({
      "dbfile c:/src/main.c",  // the same source as main.o's: merged
      "dbfunc G ? 0 V",
      "dbline 3 0",
      "dbline 4 6",
      "dbfile C:\\SRC\\util.c",  // the same directory in other letters: no DIR
      "dbfunc G _util 2 fV",
      "dbline FFFFFFFF 2",
      "dbline A 2",
      "dbline 0 8",
      "dbsym s _st 4 c",
  });
  model::add_segment(data, h2, 0x204, 2);
  model::feed_debug({"dbfile c:/src/main.c", "dbsym e _flag 0 c"});

  EXPECT_EQ(write(), std::string(kHead) +
                         "DIR c:\\src\\\n"
                         "FILE main.c\n"
                         "STRUCT 4 point\n"
                         "FIELD 0 x I\n"
                         "FIELD 2 y I\n"
                         "STRUCTEND\n"
                         "FUNC _main 1100 fI\n"
                         "BLOCK 5 1100\n"
                         "UNION 2 u\n"
                         "FIELD 0 c c\n"
                         "FIELD 0 s I\n"
                         "UNIONEND\n"
                         "DEFLOCAL i -2 I\n"
                         "DEFREG p 12 pS[point]\n"
                         "LINE 5 1100\n"
                         "LINE 6 1104\n"
                         "BLOCKEND 7 1108\n"
                         "LINE 7 1108\n"
                         "FUNCEND 110C\n"
                         "LINE 3 1120\n"
                         "LINE 4 1126\n"
                         "DEFGLOBAL _count 200 I\n"
                         "FILE util.c\n"
                         "FUNC _util 1122 fV\n"
                         "BLOCK 10 1122\n"
                         "LINE 10 1122\n"
                         "FUNCEND 1128\n"
                         "DEFSTATIC _st 1124 c\n"
                         "FILE main.c\n"
                         "DEFGLOBAL _flag 204 c\n"
                         "START 1100\n");
}

// A file without a directory, d.c, prints no DIR and does not change the current one. Going back
// to c:/src after lib prints DIR again, because the comparison is with the last directory written,
// not with all seen so far.
TEST_F(Debug, DirectoryLinesOnlyWhenTheDirectoryChanges) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  model::feed_debug({"dbfile c:/src/a.c", "dbfile c:/src/b.c", "dbfile C:\\SRC\\c.c", "dbfile d.c",
                     "dbfile lib/e.c", "dbfile c:/src/f.c"});
  EXPECT_EQ(write(), std::string(kHead) +
                         "DIR c:\\src\\\nFILE a.c\nFILE b.c\nFILE c.c\nFILE d.c\n"
                         "DIR lib\\\nFILE e.c\nDIR c:\\src\\\nFILE f.c\n");
}

// The first spelling wins, so _b from the second segment (1010 + 2 = 1012) prints under Main.C.
// The data area keeps a main.c of its own with the spelling used there.
TEST_F(Debug, SourcesMergeIgnoringLetterCaseButNotAcrossAreas) {
  Area* text = model::add_area("text", 0, 0x1000, 0x20);
  Area* data = model::add_area("data", 0, 0x200, 4);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  model::feed_debug({"dbfile Main.C", "dbsym s _a 0 I"});
  model::add_segment(text, nullptr, 0x1010, 0x10);
  model::feed_debug({"dbfile main.c", "dbsym s _b 2 I"});
  model::add_segment(data, nullptr, 0x200, 4);
  model::feed_debug({"dbfile main.c", "dbsym s _c 2 I"});
  EXPECT_EQ(write(), std::string(kHead) +
                         "FILE Main.C\nDEFSTATIC _a 1000 I\nDEFSTATIC _b 1012 I\n"
                         "FILE main.c\nDEFSTATIC _c 202 I\n");
}

TEST_F(Debug, RecordsWithoutTheirParentAreDropped) {
  // Capture starts before the feed because these warnings are raised while records are read, not
  // when the file is written.
  testing::internal::CaptureStderr();
  // Before any area record: nothing to hang a file on.
  model::feed_debug({"dbfile early.c", "dbfunc G _lost 0 fV", "dbstruct 2 s", "dbfield 0 a I"});
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  model::feed_debug({
      "dbline 5 0",     // no function: dropped silently
      "dbsym l x 0 I",  // no function, not file-level: dropped silently
      "dbsym e y 0 I",  // no file: dropped silently
      "dbstack 4",      // no function
      "dbfile a.c",
      "dbsym l z 0 I",  // a local without a function: dropped
      "dbsym q w 0 I",  // unknown kind
      "dbsym",          // nothing at all
      "dbfunc",         // a function without name, address or type
      "dbline FFFFFFFF 0", "dbline 1 0", "dbline 0 2",
      "dbline 9 9",       // after the function's end
      "d",                // no keyword
      "dbunknown 1 2 3",  // unknown keyword
  });
  std::string err = testing::internal::GetCapturedStderr();
  // Record 2, the dbfunc, is dropped without a message. The exact match also proves that
  // everything fed after the area was added, unknown keywords included, stayed silent.
  EXPECT_EQ(err,
            "!W main.o(1): debug file record before any area record dropped\n"
            "!W main.o(3): debug struct record without a function or file dropped\n"
            "!W main.o(4): debug field record without a struct or union dropped\n");
  // The bare dbfunc still makes a function, with an empty name, offset 0 and an empty type; hence
  // the two blanks after FUNC and the trailing one.
  EXPECT_EQ(write(), std::string(kHead) +
                         "FILE a.c\nFUNC  1000 \nBLOCK 1 1000\nLINE 1 1000\nFUNCEND 1002\n");
}

TEST_F(Debug, OverlongTypesAndNamesAreCut) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  std::string type(400, 'p');
  std::string name(3000, 'n');
  model::feed_debug({"dbfile a.c", "dbsym s " + name + " 0 " + type + "I"});
  // An assertion rather than an expectation, since front() on an empty store would be undefined.
  ASSERT_EQ(debug_state.symbol_store.size(), 1u);
  const DebugSymbol& s = debug_state.symbol_store.front();
  EXPECT_EQ(s.type, std::string(DEBUG_TYPE_MAX, 'p'));
  EXPECT_EQ(s.name, std::string(DEBUG_WORD_MAX, 'n'));
}

TEST_F(Debug, KeywordLetterAfterTheDIsNotExamined) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  // Tabs separate words as blanks do, and a trailing carriage return is dropped. The struct text
  // is printed as given, with its tab and trailing blank, while the tag taken from it is the bare
  // word.
  model::feed_debug({"dxfile a.c", "d?sym\ts\t_t\t6\tI\r", "dbstruct 2\tpair ", "dbstruct tagonly",
                     "dbfile b.c\r"});
  ASSERT_EQ(debug_state.struct_store.size(), 2u);
  EXPECT_EQ(debug_state.struct_store[0].tag, "pair");
  EXPECT_EQ(debug_state.struct_store[1].tag, "tagonly") << "a text without blanks is all tag";
  EXPECT_EQ(write(), std::string(kHead) +
                         "FILE a.c\nSTRUCT 2\tpair \nSTRUCTEND\nSTRUCT tagonly\nSTRUCTEND\n"
                         "DEFSTATIC _t 1006 I\nFILE b.c\n");
}

TEST_F(Debug, NamedFunctionMustStartWithItsOutermostBlock) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  // Feeding these records raises nothing. The missing FFFFFFFF record is found when the function
  // is written, so the throw is expected from write().
  model::feed_debug({"dbfile a.c", "dbfunc G _f 0 fV", "dbline 5 0", "dbline 0 2"});
  testing::internal::CaptureStderr();
  EXPECT_THROW(write(), LinkExit);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text
  // after "!X " is left open here and searched separately below.
  EXPECT_EQ(
      err.rfind("!E main.o(2): incorrect debug information file: \"a.c\" function: \"_f\"\n\n!X ",
                0),
      0u)
      << err;
  EXPECT_NE(err.find("  0 at debug("), std::string::npos) << err;
  // One error is counted although both an !E and an !X message were printed.
  EXPECT_EQ(diag_state.error_count, 1);
}

// A block record takes its line number from the record after it, so it may not be the last in the
// list. The first case opens a block with nothing behind it, the second closes one with nothing
// behind it; the message names the condition that failed.
TEST_F(Debug, BrokenLineListsFailTheConsistencyCheck) {
  struct {
    std::vector<std::string> lines;
    const char* condition;
  } cases[] = {
      {{"dbfunc G _f 0 fV", "dbline FFFFFFFF 0"}, "dbfunc->dbline_head->next at debug("},
      {{"dbfunc G _f 0 fV", "dbline FFFFFFFF 0", "dbline 1 0", "dbline FFFFFFFE 2"},
       "dbline->next at debug("},
  };
  for (auto& c : cases) {
    // The previous case left the writer by an exception, so the model is rebuilt from nothing. The
    // reset also makes it necessary to set the radix and base name again.
    link_reset_all();
    lex_state.radix = 16;
    model_state.settings.base_name = dir.file("prog");
    Area* text = model::add_area("text", 0, 0x1000, 0x10);
    model::add_segment(text, nullptr, 0x1000, 0x10);
    model::feed_debug({"dbfile a.c"});
    model::feed_debug(c.lines);
    testing::internal::CaptureStderr();
    EXPECT_THROW(write(), LinkExit);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.condition), std::string::npos) << err;
  }
}

// The local x goes with _f, and _g after it is written normally. The capture starts after the
// feed, so the warning must come from the writer; it still names record 2, where _f was declared.
TEST_F(Debug, NamedFunctionWithoutLinesIsDroppedWithAWarning) {
  Area* text = model::add_area("text", 0, 0x1000, 0x10);
  model::add_segment(text, nullptr, 0x1000, 0x10);
  model::feed_debug({"dbfile a.c", "dbfunc G _f 0 fV", "dbsym l x 2 I", "dbfunc G _g 4 fV",
                     "dbline FFFFFFFF 4", "dbline 3 4", "dbline 0 6"});
  testing::internal::CaptureStderr();
  std::string out = write();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "!W main.o(2): function '_f' without line records dropped\n");
  EXPECT_EQ(out, std::string(kHead) +
                     "FILE a.c\nFUNC _g 1004 fV\nBLOCK 3 1004\nLINE 3 1004\nFUNCEND 1006\n");
}

// The COFF symbols of a debug walk, read back with the independent reader.
class DebugCoff : public Debug {
 protected:
  void SetUp() override {
    // The base set-up resets the linker state, so the COFF settings have to come after it.
    Debug::SetUp();
    model_state.settings.output_format = FMT_HEX | FMT_COFF;
    coff_state.coff_name = "prog.cof";
  }
  // The debug walk in write() builds the symbols that coff_write() puts in the file, so it must
  // run first. Parse errors are reported as non-fatal failures, which lets the caller's own checks
  // still run.
  coffreader::File coff() {
    write();
    coff_state.coff_out = std::fopen(dir.file("prog.cof").c_str(), "wb");
    coff_write();
    std::string bytes = dir.read("prog.cof");
    coffreader::File f = coffreader::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    for (const std::string& e : f.errors) ADD_FAILURE() << e;
    return f;
  }
};

TEST_F(DebugCoff, SourcesFunctionsAndSymbols) {
  Area* text = model::add_area("text", 0, 0x1100, 0x20);
  AreaSegment* seg = model::add_segment(text, nullptr, 0x1100, 0x20);
  create_memory_map(0xff, 0x10064);
  // No code is loaded here, so the used bytes are marked by hand: 1100 to 110F. The symbol _g at
  // 1110 lies just past them and is expected in section 2.
  for (uint32_t a = 0x1100; a < 0x1110; ++a) area_state.maps->used[a] = 1;
  model::feed_debug({"dbfile src/main.c", "dbfunc G _main 0 fI", "dbline FFFFFFFF 0",
                     "dbsym r n C L", "dbline 14 0", "dbline 15 4", "dbline FFFFFFFE 6",
                     "dbline 16 6", "dbline 0 8", "dbfile util.c", "dbsym e _g 10 A[4:2]I"});
  (void)seg;
  coff_prepare();
  coffreader::File f = coff();

  std::vector<std::string> names;
  for (const auto& s : f.symbols) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{".file", "_main", ".bf", ".bb", "n", ".eb", ".ef",
                                             ".file", "_g", ".text", ".bss"}));
  const coffreader::Symbol* main_c = f.named(".file", 0);
  EXPECT_EQ(main_c->aux[0].text(0, 14), "main.c") << "the base name only";
  // Each .file symbol holds the index of the next one, and the last holds that of .bss.
  EXPECT_EQ(main_c->value, f.named(".file", 1)->index);
  EXPECT_EQ(f.named(".file", 1)->value, f.named(".bss")->index);
  const coffreader::Symbol* n = f.named("n");
  // A long in register C takes four registers, one per byte from the lowest: 0C, 0D, 0E, 0F.
  EXPECT_EQ(n->value, 0x0F0E0D0Cu);
  EXPECT_EQ(n->section, -1);
  EXPECT_EQ(n->sclass, 17u);
  // .bf holds the line number as the source has it, 14 hex. The line table below counts from that
  // line, so 14, 15 and 16 become 1, 2 and 3.
  EXPECT_EQ(f.named(".bf")->aux[0].u16at(4), 0x14u);
  EXPECT_EQ(f.named(".ef")->aux[0].u16at(4), 0x16u) << "the last line seen";
  EXPECT_EQ(f.named(".eb")->aux[0].u16at(4), 0x16u);
  EXPECT_EQ(f.named(".eb")->value, 0x1106u);
  const coffreader::Symbol* g = f.named("_g");
  EXPECT_EQ(g->section, 2);
  EXPECT_EQ(g->value, 0x1110u);
  // In COFF a type is a base type with derivations above it: int is 4 and array is 3 in the next
  // two bits, so (3 << 4) | 4 is 34 hex.
  EXPECT_EQ(g->type, 0x34u);
  EXPECT_EQ(f.named("_main")->aux[0].u32at(4), 8u) << "size: last line address - start";
  // Line numbers relative to the function's first line.
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0].address, f.named("_main")->index);
  EXPECT_EQ(f.lines[1].line, 1u);
  EXPECT_EQ(f.lines[2].line, 2u);
  EXPECT_EQ(f.lines[3].line, 3u);
  EXPECT_EQ(f.lines[3].address, 0x1106u);
}

TEST_F(DebugCoff, StructureTagsForwardAcrossSourcesAndScopes) {
  Area* text = model::add_area("text", 0, 0x1100, 0x20);
  Area* data = model::add_area("data", 0, 0x200, 8);
  model::add_segment(text, nullptr, 0x1100, 0x20);
  model::feed_debug({
      "dbfile main.c", "dbstruct 6 line",
      "dbfield 0 a S[point]",  // point comes later in the same list: backpatched
      "dbfield 4 n I", "dbstruct 4 point", "dbfield 0 x I", "dbfield 2 y I", "dbfunc G _f 0 fV",
      "dbline FFFFFFFF 0",
      "dbstruct 2 point",  // a local tag of the same name shadows the file's
      "dbfield 0 z c", "dbsym l p 2 S[point]", "dbline 1 0", "dbline 0 2",
      "dbsym e _origin 0 S[point]",  // after the function: the file's point
  });
  model::add_segment(data, nullptr, 0x200, 8);
  model::feed_debug({
      "dbfile main.c",
      "dbsym e _d 0 S[line]",  // found in the text area's main.c
      "dbsym e _m 4 S[nowhere]",
  });
  // The warning about a missing tag goes to standard output, unlike the debug record warnings,
  // which go to standard error.
  testing::internal::CaptureStdout();
  coffreader::File f = coff();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(f.opt_flags, 2u);
  const coffreader::Symbol* line = f.named("line");
  const coffreader::Symbol* file_point = f.named("point", 0);
  const coffreader::Symbol* local_point = f.named("point", 1);
  ASSERT_TRUE(line && file_point && local_point);
  // A tag symbol has one auxiliary entry, so its first member sits two positions after it.
  const coffreader::Symbol* a = f.at_index(line->index + 2);
  ASSERT_EQ(a->name, "a");
  EXPECT_EQ(a->aux[0].u32at(0), file_point->index);
  EXPECT_EQ(f.named("p")->aux[0].u32at(0), local_point->index);
  EXPECT_EQ(f.named("_origin")->aux[0].u32at(0), file_point->index);
  EXPECT_EQ(f.named("_d")->aux[0].u32at(0), line->index);
  const coffreader::Symbol* m = f.named("_m");
  EXPECT_EQ(m->aux[0].u32at(0), 0u);
  // The warning counts the symbol's auxiliary entry, the one that holds the tag index; hence the
  // index plus one. That tag index itself stays 0.
  EXPECT_EQ(out, "warning: COFF no struct tag 'nowhere' found for symbol index " +
                     std::to_string(m->index + 1) + "\n");
}

}  // namespace

namespace {

// Random programs of debug records, some of them damaged: whatever the
// records hold, the reader and both writers either finish with a well-formed
// COFF file or stop through a reported internal failure, never by a crash or
// a write out of bounds (the sanitizer build checks the latter).
TEST_F(DebugCoff, RandomRecordsNeverCrash) {
  // S[t] and S[u] use the two tags the generator gives its structures and unions, so a reference
  // may or may not find its target in a given program.
  const char* const types[] = {"I",    "c",    "pI",        "A[4:2]c", "A[18:1:1:1:1:1]I",
                               "S[t]", "S[u]", "F[1:2]",    "kpkc",    "fV",
                               "L",    "l",    "ppppppppC", "pS[t]"};
  // Valid records in a wrong place are damage too: the block markers, a stray keyword and a path
  // stand beside empty words, unclosed brackets and a very large number.
  const char* const junk[] = {"",   "?",   "FFFFFFFF", "FFFFFFFE", "0",  "7FFFFFFF", "S[",
                              "A[", "F[1", "Q",        "\t",       "\r", "dbline",   "c:/x/y.c"};
  int finished = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    // An earlier seed may have stopped halfway through the writers, so all state and settings are
    // built again for each one.
    link_reset_all();
    lex_state.radix = 16;
    model_state.settings.base_name = dir.file("prog");
    model_state.settings.debug_level = 1;
    model_state.settings.output_format = FMT_HEX | FMT_COFF;
    coff_state.coff_name = "prog.cof";
    Area* text = model::add_area("text", 0, 0x1100, 0x40);
    Area* data = model::add_area("data", 0, 0x200, 0x10);
    create_memory_map(0xff, 0x10064);
    unsigned state = seed;
    // A linear congruential generator; unsigned overflow wraps by definition. The shift drops the
    // low bits, which repeat with short periods. Seed 1 gives state 1103527590, shifted 4310654,
    // so the first next(8) is 6 and picks a dbstack record.
    auto next = [&](unsigned n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
    };
    auto hex = [&](unsigned n) {
      char b[16];
      std::snprintf(b, sizeof b, "%X", next(n));
      return std::string(b);
    };
    auto type = [&] { return std::string(types[next(std::size(types))]); };
    // One damaged field in about a hundred.
    auto field = [&](const std::string& good) {
      return next(100) == 0 ? std::string(junk[next(std::size(junk))]) : good;
    };
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    model::add_segment(text, nullptr, 0x1100, 0x40);
    for (int i = 0; i < 60; ++i) {
      switch (next(8)) {
        case 0:
          // Area and address are drawn separately, so a text segment can land at 200 and segments
          // can overlap.
          model::add_segment(next(2) ? text : data, nullptr, next(2) ? 0x1100 + next(0x40) : 0x200,
                             4);
          break;
        case 1:
          lines.push_back("dbfile " + field(next(2) ? "a.c" : "dir/B.c"));
          break;
        case 2: {
          // Nine possible names make repeated functions likely, and about one in four is the
          // unnamed "?".
          lines.push_back("dbfunc G " + field(next(4) ? "_f" + hex(9) : "?") + " " +
                          field(hex(0x20)) + " " + field("f" + type()));
          // One function in ten lacks its opening block. If named and attached to a file, it makes
          // the writer stop, which is one of the accepted outcomes.
          if (next(10)) lines.push_back("dbline " + field("FFFFFFFF") + " " + field(hex(0x20)));
          for (unsigned n = next(4); n > 0; --n) {
            if (next(4) == 0) lines.push_back("dbline FFFFFFFE " + field(hex(0x20)));
            // The appended 1 keeps an undamaged line number from being 0, which would end the
            // function: a drawn 0 becomes 01, a drawn 2F becomes 2F1.
            lines.push_back("dbline " + field(hex(0x30) + "1") + " " + field(hex(0x20)));
          }
          if (next(10)) lines.push_back("dbline 0 " + field(hex(0x40)));
          break;
        }
        case 3:
          lines.push_back(std::string("dbsym ") + "lrse"[next(4)] + " " + field("v" + hex(99)) +
                          " " + field(hex(0x10)) + " " + field(type()));
          break;
        case 4:
          lines.push_back(std::string(next(2) ? "dbstruct " : "dbunion ") + field(hex(9)) + " " +
                          field(next(2) ? "t" : "u"));
          // Draws zero to two fields, so empty structures and unions occur as well.
          for (unsigned n = next(3); n > 0; --n)
            lines.push_back("dbfield " + field(hex(4)) + " " + field("m" + hex(9)) + " " +
                            field(type()));
          break;
        default:
          lines.push_back("dbstack " + field(hex(9)));
      }
      // Records are fed after each step so that they belong to the segment current at that time;
      // without the clear they would be fed again in the next round.
      model::feed_debug(lines);
      lines.clear();
    }
    try {
      coff_prepare();
      write_debug_file(model_state.settings.base_name.c_str());
      coff_state.coff_out = std::fopen(dir.file("prog.cof").c_str(), "wb");
      coff_write();
      std::string bytes = dir.read("prog.cof");
      coffreader::File f = coffreader::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      EXPECT_TRUE(f.errors.empty()) << seed;
      ++finished;
    } catch (const LinkExit& e) {
      // Any other exception is not caught here and fails the test. A reported stop must carry
      // status 1.
      EXPECT_EQ(e.status, 1);
    }
    // A stop inside coff_write() can leave the stream open, while one before the fopen leaves it
    // null. Clearing the pointer keeps the next round from seeing a closed stream.
    if (coff_state.coff_out) std::fclose(coff_state.coff_out);
    coff_state.coff_out = nullptr;
    // The text is not examined, but both captures must be ended: googletest allows one capturer
    // per stream, and the next seed starts new ones.
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
  // Most programs survive their damage.
  EXPECT_GT(finished, 20);
}

}  // namespace
