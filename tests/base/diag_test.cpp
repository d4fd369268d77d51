#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "testutil.h"

TEST(ReplaceExt, LastDotWins) {
  EXPECT_EQ(replace_ext("main", ".o"), "main.o");
  EXPECT_EQ(replace_ext("src.d/main.c", ".o"), "src.d/main.o");
  EXPECT_EQ(replace_ext("a.b.c", ".o"), "a.b.o");
  EXPECT_EQ(replace_ext("src.d/main", ".o"), "src.o");
}

namespace {

template <class F>
std::pair<int, std::string> exit_of(F&& step) {
  int status = 0;
  testing::internal::CaptureStderr();
  try {
    step();
  } catch (const LinkExit& e) {
    status = e.status;
  }
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(Diag, ErrorPrefixesAndCount) {
  diag_reset();
  auto [status, err] = exit_of([] {
    link_error("first %d", 1);
    EXPECT_FALSE(set_message_file("main.o").has_value());
    diag_state.message_line = 12;
    link_error("second '%s'", "x");
    EXPECT_EQ(set_message_file(nullptr), std::optional<std::string>("main.o"));
    link_error("third");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "!ERROR first 1\n!E main.o(12): second 'x'\n!ERROR third\n");
  EXPECT_EQ(diag_state.error_count, 3);
}

TEST(Diag, ConsistencyFailureEndsWithoutCounting) {
  diag_reset();
  auto [status, err] = exit_of([] { LK_CHECK(1 + 1 == 3, "lkarea"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(diag_state.error_count, 0);
  EXPECT_EQ(err.rfind("!X The compiler has failed an internal consistency check. This may be due\n"
                      "  to incorrect input or an internal error. Please report the information\n"
                      "  1 + 1 == 3 at lkarea(",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(std::string(") to \"Quillmarsh\" ") + support_address() + "\n"), std::string::npos);
}

TEST(Diag, OpenWithExt) {
  diag_reset();
  ScratchDir dir;
  FILE* f = open_with_ext(dir.file("prog"), "hex", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(dir.exists("prog.hex"));

  auto [status, err] = exit_of([&] { open_with_ext(dir.file("nodir/prog"), "hex", "w"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "!ERROR cannot create '" + dir.file("nodir/prog") + ".hex'\n");

  std::tie(status, err) = exit_of([&] { open_with_ext(dir.file("absent"), nullptr, "r"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "!ERROR cannot open '" + dir.file("absent") + "'\n");

  // A formed name over 255 characters is refused, not cut.
  std::string base(252, 'b');
  std::tie(status, err) = exit_of([&] { open_with_ext(base, "hex", "w"); });
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("longer than 255 characters"), std::string::npos) << err;
}

TEST(Diag, DeleteAtExitRunsOnceForEachFile) {
  diag_reset();
  ScratchDir dir;
  dir.write("a", "");
  diag_delete_at_exit(dir.file("a"));
  diag_delete_at_exit(dir.file("a"));
  EXPECT_EQ(diag_state.delete_at_exit.size(), 1u);
  diag_run_cleanups();
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_TRUE(diag_state.delete_at_exit.empty());
}

TEST(Diag, WhiteSpaceIsTheSixCharacters) {
  const std::string white = " \t\n\v\f\r";
  for (int c = -1; c < 256; ++c)
    EXPECT_EQ(is_white(c), c >= 0 && c != 0 && white.find(static_cast<char>(c)) != std::string::npos) << c;
}

TEST(Diag, NamesEqualNocase) {
  EXPECT_TRUE(names_equal_nocase("Main.C", "main.c"));
  EXPECT_FALSE(names_equal_nocase("main.c", "main.cc"));
  EXPECT_FALSE(names_equal_nocase("a", "b"));
}

// What open_input_fd answers for a name: the bytes read from the descriptor,
// or "error <errno>".  The status it hands back must be that of the file read.
std::string open_and_read(const std::string& name) {
  struct stat st {};
  int fd = open_input_fd(name, &st);
  if (fd < 0) return "error " + std::to_string(errno);
  struct stat again {};
  EXPECT_EQ(fstat(fd, &again), 0);
  EXPECT_EQ(st.st_ino, again.st_ino) << name;
  EXPECT_EQ(st.st_dev, again.st_dev) << name;
  std::string bytes(4096, '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(static_cast<off_t>(bytes.size()), st.st_size) << name;
  return bytes;
}

// Inputs are looked up relative to a kept descriptor of their directory;
// every kind of name must come out as a lookup of the whole name would.
TEST(OpenInput, NamesThroughAKeptDirectory) {
  diag_reset();
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory(dir.file("other"));
  dir.write("sub/a.o", "first\n");
  dir.write("sub/b.o", "second\n");
  dir.write("other/a.o", "other\n");
  dir.write("top.o", "top\n");
  std::filesystem::create_directory_symlink(dir.file("sub"), dir.file("link"));
  std::filesystem::create_symlink("b.o", dir.file("sub/to_b.o"));
  const std::string enoent = "error " + std::to_string(ENOENT);
  const std::string einval = "error " + std::to_string(EINVAL);
  const std::string enotdir = "error " + std::to_string(ENOTDIR);
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {dir.file("sub/a.o"), "first\n"},
      {dir.file("sub/b.o"), "second\n"},        // the same directory, kept
      {dir.file("other/a.o"), "other\n"},       // another one
      {dir.file("sub/a.o"), "first\n"},         // and back
      {dir.file("link/b.o"), "second\n"},       // a symbolic link to the directory
      {dir.file("sub/to_b.o"), "second\n"},     // a symbolic link to the file
      {dir.file("sub/../top.o"), "top\n"},      // the walk of the whole name
      {dir.file("sub//a.o"), "first\n"},
      {dir.file("sub/absent.o"), enoent},
      {dir.file("nodir/a.o"), enoent},
      {dir.file("top.o/a.o"), enotdir},         // a file where a directory should be
      {dir.file("sub/"), einval},               // a directory
      {dir.file("sub"), einval},
      {dir.file("sub/."), einval},
      {"/dev/null", einval},                    // a device is refused
      {dir.file("sub/a.o"), "first\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_and_read(c.name), c.expected) << c.name;

  // A name relative to the working directory.
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(open_and_read("sub/b.o"), "second\n");
  EXPECT_EQ(open_and_read("top.o"), "top\n");
  EXPECT_EQ(open_and_read("./sub/a.o"), "first\n");
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  input_directory_release();
  EXPECT_EQ(diag_state.input_directory_fd, -1);
  diag_reset();
}

// When the kept directory holds the last free descriptor, the file is still
// opened (by its whole name), and the kept one is given back.
TEST(OpenInput, LastFreeDescriptor) {
  diag_reset();
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  dir.write("sub/a.o", "first\n");
  dir.write("sub/b.o", "second\n");
  ASSERT_EQ(open_and_read(dir.file("sub/a.o")), "first\n");  // the directory is kept
  ASSERT_GE(diag_state.input_directory_fd, 0);
  input_directory_release();
  // Every free descriptor taken but one, under a limit lowered for the
  // test so that there are not a million of them.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  int dup_errno = errno;
  std::string got;
  int kept = -2;
  if (!taken.empty()) {
    close(taken.back());
    taken.pop_back();
    got = open_and_read(dir.file("sub/b.o"));
    kept = diag_state.input_directory_fd;
  }
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(dup_errno, EMFILE);
  EXPECT_EQ(got, "second\n");
  EXPECT_EQ(kept, -1);
  diag_reset();
}

// diag_reset gives the kept directory back.
TEST(OpenInput, ResetReleasesTheDirectory) {
  diag_reset();
  ScratchDir dir;
  dir.write("a.o", "x");
  ASSERT_EQ(open_and_read(dir.file("a.o")), "x");
  int kept = diag_state.input_directory_fd;
  ASSERT_GE(kept, 0);
  diag_reset();
  EXPECT_EQ(diag_state.input_directory_fd, -1);
  EXPECT_EQ(fcntl(kept, F_GETFD), -1);  // closed
}

}  // namespace

// The path helpers stand in for std::filesystem's lexically_normal and
// weakly_canonical in the linker (which links without that library): the
// same results, name for name.
TEST(PathNames, LexicallyNormalAsTheLibrary) {
  const char* const names[] = {
      "", ".", "./", "..", "../", "../..", "../../", ".././..", "../a/../..", "/", "//", "///", "///a//b",
      "/..", "/../a", "/a/..", "/a/../", "a", "a/", "a//", "a/.", "a/./", "a/./b", "a/../b",
      "a/b/..", "a/b/../", "a/b/../..", "a/b/../../..", "a/../../b", "./a/./b/.", "/a/b/c/../../d",
      "a/..", "a/../", "x/./../y/", "..a/b", "a/.../b", ".hidden/..", "/tmp/x/../y//z/."};
  for (const char* name : names)
    EXPECT_EQ(path_lexically_normal(name), std::filesystem::path(name).lexically_normal().string())
        << "'" << name << "'";
}

TEST(PathNames, WeaklyCanonicalAsTheLibrary) {
  ScratchDir dir;
  dir.write("file", "x");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("sub/inner", "y");
  ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  const std::string d = dir.path();
  const std::string names[] = {
      d + "/file", d + "/./file", d + "//sub/../file", d + "/link/inner", d + "/link/../file",
      d + "/missing", d + "/missing/", d + "/missing/../file", d + "/sub/missing/../inner",
      d + "/link/missing/./x/..", d + "/file/below", d + "/dangling", d + "/dangling/x", d + "/sub/",
      d + "/sub//", "/", "//", "/no-such-top-level/a/../b", "", "missing-relative/../x",
  };
  for (const std::string& name : names) {
    std::error_code ec;
    std::string want = std::filesystem::weakly_canonical(name, ec).string();
    if (ec) want.clear();
    EXPECT_EQ(path_weakly_canonical(name), want) << "'" << name << "'";
  }
  EXPECT_TRUE(path_is_directory(d + "/sub"));
  EXPECT_TRUE(path_is_directory(d + "/link"));
  EXPECT_FALSE(path_is_directory(d + "/file"));
  EXPECT_FALSE(path_is_directory(d + "/missing"));
}
