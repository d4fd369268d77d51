// Whole links through the real binary: the settings, the file list, the
// summary lines, the exit status and which outputs appear.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

// crt430.o (call #_main at 0x1100), main.o (_main: ret) and strlen from
// libc430.a (nop), placed from 0x1100.
const char* const MAIN_HEX =
    ":08110000B01204113041034359\n"
    ":00000001FF\n";

class DriverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"crt430.o", "main.o", "libc430.a", "undef.o", "lit.o"}) copy(f);
  }
  void copy(const std::string& name, const std::string& as = "") {
    dir.write(as.empty() ? name : as, read_file(fixture("driver_fixtures/" + name)));
  }
  RunResult norvel(const Args& args, const std::map<std::string, std::string>& env = {}) {
    return run_norvel(args, dir.path(), env);
  }
  ScratchDir dir;
};

TEST_F(DriverLink, TypicalLink) {
  RunResult r = norvel({"-btext=0x1100", "main.o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Device 6% full.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("main.hex"), MAIN_HEX);
  EXPECT_TRUE(dir.exists("main.mp"));
  EXPECT_FALSE(dir.exists("main.cof"));
  EXPECT_FALSE(dir.exists("main.dbg"));
}

TEST_F(DriverLink, OutputNamesAndFormats) {
  struct Case {
    Args args;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{"-btext=0x1100", "main.o", "-o", "out.x"}, {"out.hex", "out.mp"}, {"main.hex"}},
      {{"-fmots19", "main.o"}, {"main.s19", "main.mp"}, {"main.hex"}},
      {{"-fcoff", "main.o"}, {"main.cof", "main.mp"}, {"main.hex"}},
      {{"-f", "ihx_coff", "main.o"}, {"main.hex", "main.cof", "main.mp"}, {}},
      {{"-g", "main.o"}, {"main.hex", "main.dbg"}, {}},
      {{"-D", "-O", "main.o"}, {"main.hex", "main.mp2", "main.mp"}, {}},
      {{"-O", "main.o"}, {"main.hex", "main.mp"}, {"main.mp2"}},
      {{"-lc430", "main.o"}, {"libc430.hex", "libc430.mp"}, {"main.hex"}},
  };
  for (const auto& c : cases) {
    ScratchDir fresh;
    for (const char* f : {"crt430.o", "main.o", "libc430.a"})
      fresh.write(f, read_file(fixture(std::string("driver_fixtures/") + f)));
    RunResult r = run_norvel(c.args, fresh.path());
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    for (const auto& p : c.present) EXPECT_TRUE(fresh.exists(p)) << p << " " << ::testing::PrintToString(c.args);
    for (const auto& a : c.absent) EXPECT_FALSE(fresh.exists(a)) << a << " " << ::testing::PrintToString(c.args);
  }
}

TEST_F(DriverLink, S19RecordsCarryTheSameBytes) {
  RunResult r = norvel({"-fmots19", "-btext=0x1100", "main.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string s19 = dir.read("main.s19");
  // One S1 record per relocated text record, no end record.
  EXPECT_EQ(s19.find("S9"), std::string::npos);
  EXPECT_NE(s19.find("S1"), std::string::npos);
  if (have_program("srec_cat")) {
    RunResult c = run_program("srec_cat", {"main.s19", "-o", "conv.hex", "-intel"}, dir.path());
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(dir.read("conv.hex").find("B0120411"), std::string::npos);
  }
}

TEST_F(DriverLink, NoArgumentsLinksStartupAndDefaultLibraryAlone) {
  copy("standalone.o", "crt430.o");
  RunResult r = norvel({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.exists(".hex"));
  EXPECT_TRUE(dir.exists(".mp"));
}

TEST_F(DriverLink, UndefinedSymbolFailsTheLink) {
  RunResult r = norvel({"-R", "undef.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "!ERROR file 'undef.o': undefined symbol '_missing'\n"
            "!ERROR '_missing' is referenced from module 'undef' of 'undef.o'\n");
  EXPECT_FALSE(dir.exists("undef.mp"));
  // The output opened before the passes never shows under its name.
  EXPECT_FALSE(dir.exists("undef.hex"));
}

TEST_F(DriverLink, OutputThatCannotBeCreated) {
  // After the library pass no archive name is in force any more.
  RunResult r = norvel({"main.o", "-o", "nodir/prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR cannot create 'nodir/prog.hex'\n");
}

TEST_F(DriverLink, RequiresStartupUnlessDashR) {
  ScratchDir empty;
  empty.write("main.o", read_file(fixture("driver_fixtures/standalone.o")));
  RunResult r = run_norvel({"main.o"}, empty.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR cannot open library file 'crt430.o'\n");
  EXPECT_FALSE(empty.exists("main.hex"));

  // -R links exactly the files given, libraries among them still resolved.
  empty.write("libc430.a", read_file(fixture("driver_fixtures/libc430.a")));
  empty.write("prog.o", read_file(fixture("driver_fixtures/main.o")));
  r = run_norvel({"-R", "main.o", "prog.o", "libc430.a"}, empty.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string map = empty.read("main.mp");
  EXPECT_NE(map.find("<library>\t[ strlen ]"), std::string::npos) << map;
  EXPECT_EQ(map.find("crt430.o"), std::string::npos) << map;
}

TEST_F(DriverLink, LibraryDirectoryFromEnvironmentAndOption) {
  ScratchDir lib;
  for (const char* f : {"crt430.o", "libc430.a"})
    lib.write(f, read_file(fixture(std::string("driver_fixtures/") + f)));
  ScratchDir work;
  work.write("main.o", read_file(fixture("driver_fixtures/main.o")));
  RunResult r = run_norvel({"-btext=0x1100", "main.o"}, work.path(), {{"ZRV_LIB", lib.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(work.read("main.hex"), MAIN_HEX);
  EXPECT_NE(work.read("main.mp").find(lib.path() + "/crt430.o"), std::string::npos);

  // -L wins over ZRV_LIB, and a Windows-style trailing separator is fine.
  r = run_norvel({"-btext=0x1100", "-L", lib.path() + "\\", "main.o"}, work.path(),
                 {{"ZRV_LIB", "/nonexistent"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(work.read("main.hex"), MAIN_HEX);
}

TEST_F(DriverLink, EnvironmentWordsComeFirst) {
  RunResult r = norvel({"-o", "second", "-btext=0x1100", "main.o"},
                       {{"ZRV430_LINKER_OPTS", "-o first"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.exists("second.hex"));
  EXPECT_FALSE(dir.exists("first.hex"));
}

TEST_F(DriverLink, SizeCheck) {
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      // Without __text_end the check uses 0xffff.
      {{"-R", "lit.o"}, 0, "Device 100% full.\n"},
      // A flash range of a single address does not divide by zero.
      {{"-R", "lit.o", "-blit=0xffff.0xffff"}, 0, "Device 100% full.\n"},
      {{"-btext=0x1100", "main.o", "lit.o", "-blit=0x1000.0x2000"}, 0, "Device 6% full.\n"},
      // Text below the flash range uses none of it.
      {{"-btext=0x200", "main.o", "lit.o", "-blit=0x1000.0x2000"}, 0, "Device 0% full.\n"},
      // The message carries the last line read: line 7 of the extracted modules.
      {{"-btext=0x1100", "main.o", "lit.o", "-blit=0x1000.0x1104"}, 1,
       "!E <library>(7): Not enough space in FLASH. Total of 4360 bytes needed.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = norvel(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
