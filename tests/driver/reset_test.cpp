// link_reset_all() between links in one process: the fuzz drivers and the
// unit tests run many links in a row, so nothing of a run may survive the
// reset, and a second link of the same input gives the same outputs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "compress/optimize.h"
#include "driver/lkmain.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "input/lklib.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "model/lksym.h"
#include "output/coff.h"
#include "output/debug.h"
#include "output/lkhex.h"
#include "testutil.h"

namespace {

size_t open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::map<std::string, std::string> outputs(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("prog.", 0) == 0) files[name] = read_file(e.path().string());
  }
  return files;
}

// One in-process link; its diagnostics go to a file of the scratch folder.
int link_in_process(const ScratchDir& dir, std::vector<std::string> args, std::string* err) {
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  FILE* capture = std::tmpfile();
  FILE* saved = stderr;
  stderr = capture;
  args.insert(args.begin(), "norvel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int status;
  try {
    status = lkmain_run(static_cast<int>(argv.size()), argv.data());
  } catch (const LinkExit& e) {
    status = e.status;
  }
  diag_run_cleanups();
  stderr = saved;
  std::fflush(nullptr);
  std::rewind(capture);
  err->clear();
  for (int c; (c = std::fgetc(capture)) != EOF;) *err += static_cast<char>(c);
  std::fclose(capture);
  EXPECT_EQ(chdir(cwd), 0);
  return status;
}

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZRV_LIB");
    unsetenv("ZRV430_LINKER_OPTS");
    setenv("SOURCE_DATE_EPOCH", "0", 1);
    for (const char* name : {"crt430.o", "main.o", "libc430.a", "opts"})
      dir_.write(name, read_file(std::string(NORVEL_SOURCE_DIR) + "/tests/e2e/robust_fixtures/" + name));
    link_reset_all();
  }
  void TearDown() override { link_reset_all(); }
  ScratchDir dir_;
  const std::vector<std::string> link_ = {"-R", "crt430.o", "main.o", "libc430.a", "@opts"};
};

}  // namespace

// Everything a link builds (the archive kept open, the temporary file, the
// outputs, the compressor's regions and listings, the debug and COFF
// tables) is gone after the reset.
TEST_F(ResetTest, NothingOfALinkSurvivesTheReset) {
  size_t fds = open_fds();
  std::string err;
  ASSERT_EQ(link_in_process(dir_, link_, &err), 0) << err;
  EXPECT_TRUE(model_state.settings.compressed);
  link_reset_all();

  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(model_state.files, nullptr);
  EXPECT_EQ(hex_state.record_out, nullptr);
  EXPECT_FALSE(model_state.settings.compressed);
  EXPECT_EQ(diag_state.error_count, 0);
  EXPECT_FALSE(diag_state.message_file.has_value());
  EXPECT_TRUE(diag_state.delete_at_exit.empty());
  EXPECT_EQ(diag_record_count(), 0u);
  for (Symbol* head : sym_state.buckets) EXPECT_EQ(head, nullptr);
  EXPECT_EQ(sym_state.index.count, 0u);
  EXPECT_EQ(reader_state.header_list, nullptr);
  EXPECT_EQ(reader_state.area_list, nullptr);
  EXPECT_EQ(reader_state.area_index.count, 0u);
  EXPECT_EQ(reader_state.text, nullptr);
  EXPECT_TRUE(file_store_state.texts.empty());
  EXPECT_EQ(area_state.maps, nullptr);
  EXPECT_EQ(area_state.base_defs, nullptr);
  EXPECT_EQ(area_state.flash_end, 0xffffu);
  EXPECT_TRUE(lib_state.archives.empty());
  EXPECT_EQ(lib_state.modules, nullptr);
  EXPECT_EQ(lib_state.temp_fd, -1);
  EXPECT_EQ(lex_state.radix, 10);
  EXPECT_FALSE(lex_state.high_byte_first);
  EXPECT_EQ(rloc_state.rtcnt, 0);
  EXPECT_EQ(compressor_state.regions, nullptr);
  EXPECT_EQ(compressor_state.map, nullptr);
  EXPECT_TRUE(debug_state.file_store.empty());
  EXPECT_TRUE(coff_state.symbols.empty());
}

// Two links of one input in one process, with a different link in between,
// write the same files byte for byte and report the same text.
TEST_F(ResetTest, SameInputSameOutputsAfterAnotherLink) {
  std::string first_err, other_err, second_err;
  ASSERT_EQ(link_in_process(dir_, link_, &first_err), 0) << first_err;
  auto first = outputs(dir_.path());
  ASSERT_EQ(first.size(), 8u);
  for (const auto& [name, text] : first) std::remove(dir_.file(name).c_str());

  // A failing link with other settings: S-records, another fill, errors.
  dir_.write("bad.o", "XH\nH 1 areas 1 global symbols\nM bad\nA text size 2 flags 0\n"
                      "S _nothing Ref0000\nT 00 00 12 34\nR 00 00 00 00\n");
  EXPECT_EQ(link_in_process(dir_, {"-R", "crt430.o", "bad.o", "-fmots19", "-F0", "-o", "other"},
                            &other_err),
            1);

  ASSERT_EQ(link_in_process(dir_, link_, &second_err), 0) << second_err;
  EXPECT_EQ(first_err, second_err);
  auto second = outputs(dir_.path());
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [name, text] : first) EXPECT_EQ(second[name], text) << name;
}

// A fatal exit in the middle of writing an output (here the debug writer's
// internal check on a function whose lines do not start with a block) closes
// that file on the way out: no descriptor survives the reset.
TEST_F(ResetTest, AnExitWhileWritingAnOutputLeavesNoFileOpen) {
  dir_.write("badline.o", "XL\nH 1 areas 1 global symbols\nM bad\nA text size 2 flags 0\n"
                          "S _main Def0000\ndbfile bad.c\ndbfunc G _main 0 fI\ndbline 5 0\n"
                          "dbline 0 2\nT 00 00 30 41\nR 00 00 00 00\n");
  size_t fds = open_fds();
  std::string err;
  EXPECT_EQ(link_in_process(dir_, {"-R", "crt430.o", "badline.o", "-g", "-o", "prog"}, &err), 1);
  EXPECT_NE(err.find("!X "), std::string::npos) << err;
  EXPECT_NE(err.find("0 at debug("), std::string::npos) << err;
  link_reset_all();
  EXPECT_EQ(open_fds(), fds);
}

// An option file whose words overflow the table ends the run: the file is
// closed, and one given with "@-" is deleted all the same.
TEST_F(ResetTest, OverflowingOptionFileIsClosedAndDeleted) {
  std::string words;
  for (size_t i = 0; i <= MAX_WORDS; ++i) words += "-m\n";
  dir_.write("many", words);
  size_t fds = open_fds();
  std::string err;
  EXPECT_EQ(link_in_process(dir_, {"-R", "crt430.o", "@-many"}, &err), 1);
  EXPECT_EQ(err, "argument table overflow\n");
  EXPECT_FALSE(dir_.exists("many"));
  link_reset_all();
  EXPECT_EQ(open_fds(), fds);
}
