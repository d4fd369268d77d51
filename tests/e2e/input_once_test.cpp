// Every input file is read once, and closed once read.
//
// The library pass, pass 1 and pass 2 all walk the same files; they must
// see the same bytes, however the files change on disk while the link runs.
// A named pipe shows it: its bytes can be read only once, and a second open
// would wait for a writer that never comes.  An object or an archive served
// through a pipe therefore links only when the linker reads it once and keeps
// it.  And since no file stays open after it is read, a link of 200 archives
// runs under a limit of 64 open files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

const char* const MAIN_O =
    "XL\n"
    "H 1 areas 2 global symbols\n"
    "M main\n"
    "A text size 2 flags 0\n"
    "S _main Def0000\n"
    "S _lib Ref0000\n"
    "T 00 00 30 41\n"
    "R 00 00 00 00\n";

const char* const LIB_A =
    ".start\n"
    "XL\n"
    "H 1 areas 1 global symbols\n"
    "M lib\n"
    "A text size 2 flags 0\n"
    "S _lib Def0000\n"
    "T 00 00 03 43\n"
    "R 00 00 00 00\n"
    ".end\n";

// Writes `text` into the pipe `path` for the one reader that opens it.
std::thread serve_once(const std::string& path, const std::string& text) {
  return std::thread([path, text] {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
}

// The parameter names the input that comes through a pipe.
class ReadOnce : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadOnce, InputFromAPipeLinksLikeTheFile) {
  const std::vector<std::string> args = {"-R", "-btext:0x1100", "-o", "prog", "main.o", "lib.a"};
  ScratchDir plain;
  plain.write("main.o", MAIN_O);
  plain.write("lib.a", LIB_A);
  RunResult want = run_norvel(args, plain.path());
  ASSERT_EQ(want.status, 0) << want.err;

  ScratchDir dir;
  const std::string piped = GetParam();
  for (const std::string name : {"main.o", "lib.a"})
    if (name != piped) dir.write(name, name == "main.o" ? MAIN_O : LIB_A);
  ASSERT_EQ(mkfifo(dir.file(piped).c_str(), 0600), 0);
  std::thread writer = serve_once(dir.file(piped), piped == "main.o" ? MAIN_O : LIB_A);
  // A linker that opened the pipe a second time would wait there until the
  // time-out kills it.
  RunResult got = run_program(NORVEL_BINARY, args, dir.path(), {}, 10);
  if (got.status != 0) {
    // Release the writer if the linker never opened the pipe at all.
    int fd = open(dir.file(piped).c_str(), O_RDONLY | O_NONBLOCK);
    char buf[512];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  writer.join();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(dir.read("prog.hex"), plain.read("prog.hex"));
  EXPECT_EQ(dir.read("prog.mp"), plain.read("prog.mp"));
}

// A pipe whose writer never stops is cut off at a bound, not read until
// memory runs out.
TEST(ReadOnceBound, AnEndlessPipeIsRefused) {
  ScratchDir dir;
  dir.write("main.o", MAIN_O);
  ASSERT_EQ(mkfifo(dir.file("endless.o").c_str(), 0600), 0);
  // The writer ends by SIGPIPE once the linker has closed the pipe.
  RunResult r = run_program(
      "bash", {"-c", std::string("(yes ';' > endless.o &); exec '") + NORVEL_BINARY + "' -R main.o endless.o"},
      dir.path(), {}, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("!ERROR input file 'endless.o' is larger than 256 MiB"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("main.hex"));
}

// A regular file beyond the bound is refused by its size, before any of it
// is read (the file is sparse: it takes no room on the disk).
TEST(ReadOnceBound, AFileBeyondTheBoundIsRefusedByItsSize) {
  ScratchDir dir;
  dir.write("main.o", MAIN_O);
  dir.write("huge.o", "XL\n");
  ASSERT_EQ(truncate(dir.file("huge.o").c_str(), (off_t{256} << 20) + 1), 0);
  RunResult r = run_program(NORVEL_BINARY, {"-R", "main.o", "huge.o"}, dir.path(), {}, 60);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "!ERROR input file 'huge.o' is larger than 256 MiB\n!ERROR can't open file 'huge.o'\n");
  EXPECT_FALSE(dir.exists("main.hex"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReadOnce, ::testing::Values("main.o", "lib.a"),
                         [](const auto& info) { return info.param == "main.o" ? "Object" : "Archive"; });

// One module per archive, x<i> defining _x<i>; main references them all.
std::string archive_module(int i) {
  return ".start\nXL\nH 1 areas 1 global symbols\nM x" + std::to_string(i) +
         "\nA text size 2 flags 0\nS _x" + std::to_string(i) + " Def0000\nT 00 00 03 43\nR 00 00 00 00\n.end\n";
}

TEST(ManyArchives, TwoHundredArchivesLinkUnderALimitOf64OpenFiles) {
  constexpr int N = 200;
  ScratchDir dir;
  std::string main_o = "XL\nH 1 areas " + std::to_string(N + 1) + " global symbols\nM main\n";
  for (int i = 0; i < N; ++i) main_o += "S _x" + std::to_string(i) + " Ref0000\n";
  main_o += "A text size 2 flags 0\nS _main Def0000\nT 00 00 30 41\nR 00 00 00 00\n";
  dir.write("main.o", main_o);
  std::string all;
  std::vector<std::string> many = {"-R", "-btext:0x1100", "-o", "many", "main.o"};
  for (int i = 0; i < N; ++i) {
    dir.write("libx" + std::to_string(i) + ".a", archive_module(i));
    many.push_back("libx" + std::to_string(i) + ".a");
    all += archive_module(i);
  }
  dir.write("liball.a", all);

  RunResult one = run_norvel({"-R", "-btext:0x1100", "-o", "one", "main.o", "liball.a"}, dir.path());
  ASSERT_EQ(one.status, 0) << one.err;

  // The shell lowers both the soft and the hard limit, so the linker cannot
  // raise it again.
  std::string command = "ulimit -n 64 && exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"-c", command, NORVEL_BINARY};
  args.insert(args.end(), many.begin(), many.end());
  RunResult r = run_program("/bin/sh", args, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, one.err);
  EXPECT_EQ(dir.read("many.hex"), dir.read("one.hex"));
}

}  // namespace
