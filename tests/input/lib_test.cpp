// The library pass: which modules a link needs and what the extract file holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "input/lklib.h"
#include "testutil.h"

namespace {

using Names = std::vector<std::string>;

const char* const FIRST_MODULE =
    "XL\n"
    "H 1 areas 2 global symbols\n"
    "M first\n"
    "A text size 2 flags 0\n"
    "S _first Def0000\n"
    "S _second Ref0000\n"
    "T 00 00 30 41\n"
    "R 00 00 00 00\n";
const char* const SECOND_MODULE =
    "XL\n"
    "H 1 areas 1 global symbols\n"
    "M second\n"
    "A text size 2 flags 0\n"
    "S _second Def0000\n"
    "T 00 00 03 43\n"
    "R 00 00 00 00\n";
const char* const OTHER_MODULE =
    "XL\n"
    "H 1 areas 1 global symbols\n"
    "M other_first\n"
    "A text size 2 flags 0\n"
    "S _first Def0000\n"
    "T 00 00 11 11\n"
    "R 00 00 00 00\n";

struct PassResult {
  int status = 0;        // 0 when the pass returned, else the exit status
  Names files;           // the list afterwards; the extract entry as "<library>"
  std::string extract;   // the extract file's contents
  std::string err;
};

class LibTest : public ::testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }
  void TearDown() override {
    diag_run_cleanups();
    link_reset_all();
  }

  PassResult run(const Names& names) {
    link_reset_all();
    for (const auto& n : names) add_input_file(n);
    PassResult r;
    testing::internal::CaptureStderr();
    try {
      lib_pass(&model_state.files);
    } catch (const LinkExit& e) {
      r.status = e.status;
    }
    r.err = testing::internal::GetCapturedStderr();
    for (InputFile* f = model_state.files; f; f = f->next) {
      if (f->is_extract) {
        r.files.push_back("<library>");
        r.extract = read_file(f->name);
        extract_name_ = f->name;
      } else {
        r.files.push_back(f->name);
      }
    }
    return r;
  }

  static std::string fx(const char* name) { return fixture(std::string("lib_fixtures/") + name); }

  std::string extract_name_;
};

TEST_F(LibTest, ClosureIsTransitiveAndExtractHoldsOnlyModuleBodies) {
  PassResult r = run({fx("uses_first.o"), fx("libchain.a")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (Names{fx("uses_first.o"), "<library>"}));
  EXPECT_EQ(r.extract, std::string(FIRST_MODULE) + SECOND_MODULE);

  // The extract file is registered for deletion and goes with the clean-ups.
  ASSERT_FALSE(extract_name_.empty());
  EXPECT_TRUE(file_exists(extract_name_));
  diag_run_cleanups();
  EXPECT_FALSE(file_exists(extract_name_));
}

TEST_F(LibTest, ArchivesFormOnePool) {
  // An archive named before the object file still supplies it; and an
  // archive that is the first file leaves the list like any other.
  PassResult r = run({fx("libchain.a"), fx("uses_first.o")});
  EXPECT_EQ(r.files, (Names{fx("uses_first.o"), "<library>"}));
  EXPECT_EQ(r.extract, std::string(FIRST_MODULE) + SECOND_MODULE);
}

TEST_F(LibTest, FirstDefinitionInListOrderWins) {
  struct Case {
    Names files;
    std::string extract;
  } cases[] = {
      {{fx("uses_first.o"), fx("libchain.a"), fx("libother.a")},
       std::string(FIRST_MODULE) + SECOND_MODULE},
      {{fx("uses_first.o"), fx("libother.a"), fx("libchain.a")}, OTHER_MODULE},
      // An object file that defines the name keeps every archive module out.
      {{fx("defines_first.o"), fx("uses_first.o"), fx("libchain.a")}, ""},
  };
  for (const auto& c : cases) {
    PassResult r = run(c.files);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.extract, c.extract) << c.files[1];
  }
}

TEST_F(LibTest, NoArchiveNoExtract) {
  PassResult r = run({fx("uses_first.o"), fx("defines_first.o")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files, (Names{fx("uses_first.o"), fx("defines_first.o")}));
  EXPECT_TRUE(diag_state.delete_at_exit.empty());
}

TEST_F(LibTest, ArchiveFoundInLibraryDirectory) {
  ScratchDir dir;
  dir.write("libx.a", std::string(".start\n") + OTHER_MODULE + ".end\n");
  link_reset_all();
  model_state.settings.library_dir = dir.path() + "/";
  add_input_file(fx("uses_first.o"));
  add_input_file("/libx.a");  // one leading separator is dropped for the search
  testing::internal::CaptureStderr();
  lib_pass(&model_state.files);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(model_state.files->next, nullptr);
  EXPECT_TRUE(model_state.files->next->is_extract);
  EXPECT_EQ(read_file(model_state.files->next->name), OTHER_MODULE);
}

TEST_F(LibTest, LongLinesAreReadWhole) {
  // A line longer than 255 characters whose 256th character is "S" holds no
  // symbol line, and it is copied whole.
  std::string long_line = "; " + std::string(253, 'x') + "S _first Def0000 " + std::string(40, 'y');
  ASSERT_EQ(long_line[255], 'S');
  std::string module = std::string("XL\nH 1 areas 0 global symbols\nM long\n") + long_line + "\n";
  ScratchDir dir;
  dir.write("liblong.a", ".start\n" + module + ".end\n");
  PassResult r = run({fx("uses_first.o"), dir.file("liblong.a")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.extract, "");  // _first is defined nowhere

  std::string wanted = std::string("XL\nH 1 areas 1 global symbols\nM long\nS _first Def0000\n") +
                       long_line + "\n" + std::string(1000, 'T') + "\n";
  dir.write("libwant.a", ".start\n" + wanted + ".end\n");
  r = run({fx("uses_first.o"), dir.file("libwant.a")});
  EXPECT_EQ(r.extract, wanted);
}

TEST_F(LibTest, Errors) {
  ScratchDir dir;
  dir.write("noend.a", ".start\nH 1 areas\nM open\nS _x Def0000\n");
  dir.write("nostart.a", "H 1 areas\n");
  dir.write("noheader.a", ".start\nM m\n.end\n");
  dir.write("nomodule.a", ".start\nH 1 areas\n.end\n");
  dir.write("badname.a", ".start\nH 1 areas\nM cut");
  dir.write("good.a", std::string(".start\n") + OTHER_MODULE + ".end\n");
  std::filesystem::create_directory(dir.file("folder.o"));
  struct Case {
    Names files;
    std::string err;
  } cases[] = {
      {{dir.file("noend.a")},
       "!E " + dir.file("noend.a") + "(0): bad library file, module end expected 'open'\n"},
      {{dir.file("nostart.a")},
       "!E " + dir.file("nostart.a") + "(0): bad library file, module start expected\n"},
      {{dir.file("noheader.a")}, "!E " + dir.file("noheader.a") + "(0): missing header\n"},
      {{dir.file("nomodule.a")}, "!E " + dir.file("nomodule.a") + "(0): missing module\n"},
      {{dir.file("badname.a")},
       "!E " + dir.file("badname.a") + "(0): incorrect module name format 'cut'\n"},
      {{"main.obj"}, "!ERROR unknown file type 'main.obj'\n"},
      {{"main"}, "!ERROR unknown file type 'main'\n"},
      {{"missing.o"}, "!ERROR can't open file 'missing.o'\n"},
      {{"missing.a"}, "!ERROR can't open file 'missing.a'\n"},
      {{dir.file("folder.o")}, "!ERROR can't open file '" + dir.file("folder.o") + "'\n"},
      // The scan stops after the file with the error.
      {{"bad.x", "worse.y"}, "!ERROR unknown file type 'bad.x'\n"},
      {{dir.file("good.a"), dir.file("nostart.a"), "missing.o"},
       "!E " + dir.file("nostart.a") + "(0): bad library file, module start expected\n"},
  };
  for (const auto& c : cases) {
    PassResult r = run(c.files);
    EXPECT_EQ(r.status, 1) << c.files[0];
    EXPECT_EQ(r.err, c.err);
    for (const auto& f : r.files) EXPECT_NE(f, "<library>");
    // A temporary file made before the error is still removed at exit.
    diag_run_cleanups();
  }
}

TEST_F(LibTest, DefinitionTable) {
  EXPECT_EQ(lib_hash("ab"), lib_hash("ba"));
  EXPECT_EQ(lib_hash("a"), 97u % LIB_HASH_SIZE);
  LibSymbol* first = new_record<LibSymbol>();
  first->name = "ab";
  LibSymbol* again = new_record<LibSymbol>();
  again->name = "ab";
  LibSymbol* other = new_record<LibSymbol>();
  other->name = "ba";
  LibModule* m = new_record<LibModule>();
  lib_add_definition(first, m);
  lib_add_definition(again, nullptr);
  lib_add_definition(other, nullptr);
  EXPECT_EQ(lib_find_definition("ab"), first);
  EXPECT_EQ(lib_find_definition("ab")->module, m);
  EXPECT_EQ(lib_find_definition("ba"), other);
  EXPECT_EQ(lib_find_definition("AB"), nullptr);
}

// An object file's symbol line is one that starts with "S" (nothing before
// it); its name runs to white space and is looked up whole, however much
// of it other names share.  An object file's definition keeps a name from
// the archive only when the object file comes first.
TEST_F(LibTest, ObjectSymbolLinesAreMatchedByWholeNames) {
  ScratchDir dir;
  auto module = [](const std::string& name, const std::string& defines) {
    return ".start\nH 1 areas 1 global symbols\nM " + name + "\nS " + defines + " Def0000\n.end\n";
  };
  dir.write("libnames.a", module("one", "x") + module("two", "xy") + module("three", "__z") +
                              module("four", "long_name_of_more_than_sixteen_chars"));
  struct Case {
    std::string object;
    Names modules;  // extracted, in archive order
  } cases[] = {
      {"S x Ref0000\n", {"one"}},
      {"S\txy\tRef0000\r\n", {"two"}},
      {"S xyz Ref0000\nS X Ref0000\nS __ Ref0000\n", {}},
      {" S x Ref0000\n;S xy Ref0000\nT S x Ref0000\n", {}},
      {"H 1 areas 0 global symbols\nS __z Ref0000", {"three"}},
      {"S long_name_of_more_than_sixteen_chars Ref0000\nS x Ref\n", {"one", "four"}},
      // No type word: a definition, which the object file named first owns.
      {"S x\nS xy Ref0000\nS x Ref0000\n", {"two"}},
  };
  for (const Case& c : cases) {
    dir.write("uses.o", c.object);
    PassResult r = run({dir.file("uses.o"), dir.file("libnames.a")});
    EXPECT_EQ(r.status, 0);
    Names got;
    for (size_t p = 0; (p = r.extract.find("\nM ", p)) != std::string::npos; ++p)
      got.push_back(r.extract.substr(p + 3, r.extract.find('\n', p + 1) - p - 3));
    EXPECT_EQ(got, c.modules) << c.object;
  }
  // "S x" without a type word defines x in an object file: named first, it
  // keeps module one out; named after the archive, it does not.
  dir.write("defines.o", "S x\n");
  dir.write("uses.o", "S x Ref0000\n");
  EXPECT_EQ(run({dir.file("defines.o"), dir.file("uses.o"), dir.file("libnames.a")}).extract, "");
  EXPECT_NE(run({dir.file("uses.o"), dir.file("libnames.a"), dir.file("defines.o")}).extract, "");
}

// The object files' texts are scanned in blocks, and the last bytes as the
// block that ends the text: a symbol line is found wherever it lies, however
// long the text before it, and wherever the text ends.
TEST_F(LibTest, ObjectSymbolLinesAreFoundAtEveryPlaceOfTheText) {
  ScratchDir dir;
  dir.write("libnames.a",
            ".start\nH 1 areas 1 global symbols\nM one\nS x Def0000\n.end\n"
            ".start\nH 1 areas 1 global symbols\nM two\nS xy Def0000\n.end\n");
  struct Case {
    const char* tail;  // after a line of `pad` bytes
    Names modules;
  } cases[] = {
      {"S x Ref0000\n", {"one"}},
      {"S x Ref0000", {"one"}},
      {"S\tx Ref", {"one"}},
      {"S  x Ref0000\n", {"one"}},
      {"S xy Ref0000\nS x Ref0000\n", {"one", "two"}},
      {"TS x Ref0000\nS", {}},
      {"S \nx Ref0000\nS ", {}},
  };
  for (const Case& c : cases) {
    for (size_t pad = 0; pad <= 80; ++pad) {
      const std::string object = (pad == 0 ? std::string() : std::string(pad - 1, ';') + "\n") + c.tail;
      dir.write("uses.o", object);
      PassResult r = run({dir.file("uses.o"), dir.file("libnames.a")});
      EXPECT_EQ(r.status, 0);
      Names got;
      for (size_t p = 0; (p = r.extract.find("\nM ", p)) != std::string::npos; ++p)
        got.push_back(r.extract.substr(p + 3, r.extract.find('\n', p + 1) - p - 3));
      EXPECT_EQ(got, c.modules) << pad << " " << c.tail;
    }
  }
}

// A module's lines go to the extract file exactly as they stand, up to the
// first line that starts with ".end", whatever follows on it.
TEST_F(LibTest, ExtractCopiesEachModuleUpToItsEndLine) {
  ScratchDir dir;
  dir.write("uses.o", "S x Ref0000\n");
  struct Case {
    std::string archive, extract;
  } cases[] = {
      {".start\r\nH 1\r\nM one\r\nS x Def0000\r\n\r\n.end\r\n", "H 1\r\nM one\r\nS x Def0000\r\n\r\n"},
      {".start\nH 1\nM one\nS x Def0000\nT 00\n.endings\n.start\nH 1\nM two\n.end",
       "H 1\nM one\nS x Def0000\nT 00\n"},
      {".start\nH 1\nM one\nS x Def0000\nS y Ref0000\n.end\n.start\nH 1\nM two\nS y Def0000\n.end",
       "H 1\nM one\nS x Def0000\nS y Ref0000\nH 1\nM two\nS y Def0000\n"},
  };
  for (const Case& c : cases) {
    dir.write("libend.a", c.archive);
    PassResult r = run({dir.file("uses.o"), dir.file("libend.a")});
    EXPECT_EQ(r.status, 0) << c.archive;
    EXPECT_EQ(r.extract, c.extract) << c.archive;
  }
}

TEST_F(LibTest, LongChainsOfModulesDoNotExhaustTheStack) {
  // Module k defines s<k> and needs s<k+1>: a closure 20000 modules deep.
  const int n = 20000;
  std::string archive;
  for (int k = 0; k < n; ++k) {
    archive += ".start\nH 1 areas 2 global symbols\nM m" + std::to_string(k) + "\nS s" +
               std::to_string(k) + " Def0000\n";
    if (k + 1 < n) archive += "S s" + std::to_string(k + 1) + " Ref0000\n";
    archive += ".end\n";
  }
  ScratchDir dir;
  dir.write("libdeep.a", archive);
  dir.write("top.o", "H 1 areas 1 global symbols\nS s0 Ref0000\n");
  PassResult r = run({dir.file("top.o"), dir.file("libdeep.a")});
  EXPECT_EQ(r.status, 0);
  size_t modules = 0;
  for (size_t p = 0; (p = r.extract.find("\nM m", p)) != std::string::npos; ++p) ++modules;
  EXPECT_EQ(modules, size_t{n});
}

}  // namespace
