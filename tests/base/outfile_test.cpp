// The output-file unit in process: when a file shows under its name, what a
// drop, a reset and a failure leave behind, and the clean-up list's check of
// a file's identity.
#include "base/outfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/lkdiag.h"
#include "testutil.h"

namespace {

class Outfile : public testing::Test {
 protected:
  void SetUp() override {
    diag_reset();
    outfile_reset();
  }
  void TearDown() override {
    outfile_reset();
    diag_run_cleanups();
  }
  // Every name in the scratch folder, temporaries included.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }
  ScratchDir dir;
};

TEST_F(Outfile, ProductShowsOnlyAtTheCommit) {
  FILE* f = outfile_create(dir.file("a.hex"), OUTPUT_PRODUCT);
  std::fputs("new\n", f);
  outfile_close(f);
  EXPECT_FALSE(dir.exists("a.hex"));
  ASSERT_EQ(names().size(), 1u);
  EXPECT_EQ(names()[0].rfind(".norvel-", 0), 0u) << "the temporary beside it";
  outfile_commit();
  EXPECT_EQ(names(), std::vector<std::string>{"a.hex"});
  EXPECT_EQ(dir.read("a.hex"), "new\n");
}

TEST_F(Outfile, DiagnosticShowsWhenClosed) {
  FILE* f = outfile_create(dir.file("a.mp2"), OUTPUT_DIAGNOSTIC);
  std::fputs("map\n", f);
  outfile_close(f);
  EXPECT_EQ(names(), std::vector<std::string>{"a.mp2"});
}

// Whatever way a file is given up, the old contents stay and no temporary.
TEST_F(Outfile, DropAndResetLeaveTheOldFile) {
  dir.write("a.hex", "old\n");
  FILE* dropped = outfile_create(dir.file("a.hex"), OUTPUT_PRODUCT);
  std::fputs("new\n", dropped);
  outfile_drop(dropped);
  FILE* open = outfile_create(dir.file("a.hex"), OUTPUT_PRODUCT);
  std::fputs("new\n", open);
  FILE* staged = outfile_create(dir.file("a.hex"), OUTPUT_PRODUCT);
  outfile_close(staged);
  outfile_reset();
  EXPECT_EQ(names(), std::vector<std::string>{"a.hex"});
  EXPECT_EQ(dir.read("a.hex"), "old\n");
  EXPECT_TRUE(diag_state.delete_at_exit.empty());
}

TEST_F(Outfile, NamesThatCannotBeCreated) {
  std::filesystem::create_directory(dir.file("d.hex"));
  std::string reason;
  EXPECT_EQ(outfile_try_create(dir.file("d.hex"), OUTPUT_PRODUCT, &reason), nullptr);
  EXPECT_EQ(reason, std::strerror(EISDIR));
  EXPECT_EQ(outfile_try_create(dir.file("nodir/a.hex"), OUTPUT_PRODUCT, &reason), nullptr);
  EXPECT_EQ(reason, std::strerror(ENOENT));
  EXPECT_EQ(names(), std::vector<std::string>{"d.hex"});
}

// A plain stream handed to a writer (as the tests do) is simply closed.
TEST_F(Outfile, PlainStreamsPassThrough) {
  FILE* f = std::fopen(dir.file("plain").c_str(), "w");
  std::fputs("x", f);
  outfile_close(f);
  EXPECT_EQ(dir.read("plain"), "x");
}

// A writer's big blocks (outfile_write) and its stdio calls land in the
// order they were made, on this unit's streams and on plain ones; a
// reservation changes nothing of the text, however wrong its guess.
TEST_F(Outfile, BlocksAndStdioKeepTheirOrder) {
  std::string big(200000, 'x');
  for (size_t reserve : {size_t{0}, size_t{3}, big.size() + 11, size_t{1} << 20}) {
    SCOPED_TRACE(reserve);
    FILE* ours = outfile_create(dir.file("a.hex"), OUTPUT_PRODUCT);
    FILE* plain = std::fopen(dir.file("plain").c_str(), "w");
    for (FILE* f : {ours, plain}) {
      outfile_reserve(f, reserve);
      std::fputs("head ", f);
      outfile_write(f, "block ", 6);
      std::fprintf(f, "%d ", 42);
      outfile_write(f, big.data(), big.size());
      std::fputs(" tail\n", f);
    }
    outfile_close(ours);
    outfile_close(plain);
    outfile_commit();
    std::string want = "head block 42 " + big + " tail\n";
    EXPECT_EQ(dir.read("a.hex"), want);
    EXPECT_EQ(dir.read("plain"), want);
  }
}

// The new file gets 0644 less the umask, whatever the old one had.
TEST_F(Outfile, ModeOfTheNewFile) {
  dir.write("a.cof", "theirs");
  ASSERT_EQ(chmod(dir.file("a.cof").c_str(), 0666), 0);
  mode_t old = umask(027);
  outfile_close(outfile_create(dir.file("a.cof"), OUTPUT_PRODUCT));
  outfile_commit();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.file("a.cof").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An "@-" file goes only while its name leads to the file that was read.
TEST_F(Outfile, CleanupChecksIdentity) {
  dir.write("same", "a");
  dir.write("replaced", "a");
  struct stat same, replaced;
  ASSERT_EQ(stat(dir.file("same").c_str(), &same), 0);
  ASSERT_EQ(stat(dir.file("replaced").c_str(), &replaced), 0);
  diag_delete_at_exit_if_same(dir.file("same"), same.st_dev, same.st_ino);
  diag_delete_at_exit_if_same(dir.file("replaced"), replaced.st_dev, replaced.st_ino);
  dir.write("other", "b");
  std::filesystem::rename(dir.file("other"), dir.file("replaced"));
  diag_run_cleanups();
  EXPECT_EQ(names(), std::vector<std::string>{"replaced"});
  EXPECT_EQ(dir.read("replaced"), "b");
}

}  // namespace
