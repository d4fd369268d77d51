// The further lines that follow a message to say where and what to do: the
// first definition after "multiple define", the files of the modules that
// reference an undefined symbol, a -b for an area no object has, the tool to
// convert an ELF object or a GNU ar archive, and a region overflow in one
// line.  The messages they follow keep their text; each case checks the
// whole standard error stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Runs one link per row of a table and compares the exit status and the whole of stderr, so that a
// missing, extra or misplaced line fails the case. The small object texts here are combined under
// different file names to bring about each message. A row holds the files to write, the arguments
// that follow "-R -o out", and the expected outcome. Line numbers in the messages count from the
// XL line of each text as 1.
const char* const MODULE_A =
    "XL\nH 1 areas 1 global symbols\nM a\nA text size 2 flags 0\nS helper Def0000\nT 00 00 30 41\nR 00 00 00 00\n";
const char* const MODULE_B =
    "XL\nH 1 areas 2 global symbols\nM b\nA text size 2 flags 0\nS helper Def0000\nS missing Ref0000\n"
    "T 00 00 30 41\nR 00 00 00 00\n";
// Stands first in the library and also references missing, but defines nothing that u.o wants. The
// expected text names only module d, which shows that references from unlinked library modules are
// not listed.
const char* const MODULE_C = "XL\nH 1 areas 1 global symbols\nM c\nA text size 2 flags 0\nS missing Ref0000\n";

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written to the scratch folder
  std::vector<std::string> args;
  // 0 is for the -b that names no area: it is a warning and the link finishes.
  int status;
  // Two region cases differ in the free total. Ranges of 8 + 8 bytes for three areas of 6 lack 18
  // - 16 = 2 bytes, which is an overflow. Ranges of 10 + 6 bytes with 6 taken leave 4 + 6 = 10,
  // enough for 8 in sum but not in one piece, so the other wording applies.
  const char* err;
};

// The literal is split after \x7f because the E of ELF would otherwise be read as another hex
// digit. The length of 20 keeps the NUL bytes, at which a plain C string would end.
const std::string ELF_HEAD = std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x01\0\x69\0", 20);

}  // namespace

TEST(LinkMessages, FurtherLinesSayWhereAndWhat) {
  const Case cases[] = {
      {"first definition",
       {{"a.o", MODULE_A}, {"b.o", MODULE_B}},
       {"-btext:0x1000", "a.o", "b.o"},
       1,
       "!E b.o(5): multiple define: 'helper'\n"
       "!E b.o(5): 'helper' first defined in module 'a' of 'a.o'\n"
       "!ERROR file 'b.o': undefined symbol 'missing'\n"
       "!ERROR 'missing' is referenced from module 'b' of 'b.o'\n"},
      {"referenced from a library module",
       {{"a.o", MODULE_A},
        {"libx.a", std::string(".start\n") + MODULE_C + ".end\n" +
                       ".start\nXL\nH 1 areas 2 global symbols\nM d\nA text size 2 flags 0\nS dee Def0000\n"
                       "S missing Ref0000\n.end\n"},
        {"u.o", "XL\nH 1 areas 1 global symbols\nM u\nA text size 2 flags 0\nS dee Ref0000\n"}},
       {"-btext:0x1000", "u.o", "libx.a"},
       1,
       "!ERROR file 'd.o': undefined symbol 'missing'\n"
       "!ERROR 'missing' is referenced from module 'd' of <library>\n"},
      {"base of an area that no object has",
       {{"a.o", MODULE_A}},
       {"-btext:0x1000", "-bdta:0x200", "a.o"},
       0,
       "!W -bdta: no area 'dta' in this link\nDevice 6% full.\n"},
      {"ELF object",
       {{"main.o", ELF_HEAD + "\n\x01\x02\n"}},
       {"main.o"},
       1,
       "!E main.o(1): binary data where a record should be\n"
       "!E main.o(2): binary data where a record should be\n"
       "!E main.o(2): no object module in this file (no header record)\n"
       "!E main.o(2): main.o is an ELF object: convert it to norvel's format with norvel-import\n"},
      {"ELF file of another name",
       {{"main.elf", ELF_HEAD}},
       {"main.elf"},
       1,
       "!ERROR unknown file type 'main.elf'\n"
       "!ERROR main.elf is an ELF object: convert it to norvel's format with norvel-import\n"},
      {"GNU ar archive",
       {{"a.o", MODULE_A}, {"libgnu.a", "!<arch>\n/               0           0     0     0       4         `\n"}},
       {"a.o", "libgnu.a"},
       1,
       "!E libgnu.a(0): bad library file, module start expected\n"
       "!E libgnu.a(0): libgnu.a is a GNU ar archive: make a norvel archive of its ELF objects with norvel-import -a\n"},
      {"overflow in pieces",
       {{"f.o", "XL\nH 3 areas 0 global symbols\nM f\nA text size 6 flags 0\nA text size 6 flags 0\n"
                "A text size 6 flags 0\n"}},
       {"-btext:0x100.0x107:0x200.0x207", "f.o"},
       1,
       "want size 6\nlo 262 hi 263 size 2\nlo 518 hi 519 size 2\n!E f.o(6): area 'text' not large enough\n"
       "!E f.o(6): area 'text' overflows 0x0100-0x0207 by 0x2 (2) bytes\n"},
      {"free bytes in pieces too small",
       {{"f.o", "XL\nH 2 areas 0 global symbols\nM f\nA text size 6 flags 0\nA text size 8 flags 0\n"}},
       {"-btext:0x100.0x109:0x200.0x205", "f.o"},
       1,
       "want size 8\nlo 262 hi 265 size 4\nlo 512 hi 517 size 6\n!E f.o(5): area 'text' not large enough\n"
       "!E f.o(5): area 'text' in 0x0100-0x0205: 0xA (10) bytes free, but in no piece of 0x8 (8) bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no file of an earlier row can take part in the link.
    ScratchDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::vector<std::string> args = {"-R", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_norvel(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}
