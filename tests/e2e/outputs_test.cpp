// The outputs of the real binary against a hostile environment: a full disk
// and a file-size limit, links planted under the output names, a failed
// link after a good one, closed standard descriptors, a broken stderr pipe,
// signals at random moments and two links racing for one name.  Whatever
// happens, every output is either the whole new file or the old one, and no
// temporary file is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "testutil.h"

namespace {

const std::vector<std::string> INPUTS = {"crt430.o", "main.o", "libc430.a"};
// Every kind of output: the products (.hex, .cof, .mp, .dbg) and, with -O
// and -D, the map before compression and the compressor's listings.
const std::vector<std::string> LINK = {"-R", "crt430.o", "main.o", "libc430.a", "-g", "-fihx_coff",
                                       "-O", "-D", "-o", "prog"};
const std::vector<std::string> PRODUCTS = {"prog.hex", "prog.cof", "prog.mp", "prog.dbg"};

void copy_inputs(const ScratchDir& dir) {
  for (const std::string& name : INPUTS) dir.write(name, read_file(fixture("robust_fixtures/" + name)));
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Name -> contents of every file in `path` but the inputs.
std::map<std::string, std::string> outputs_in(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    std::string name = e.path().filename().string();
    if (std::find(INPUTS.begin(), INPUTS.end(), name) != INPUTS.end() || e.is_directory()) continue;
    files[name] = e.is_regular_file() ? read_file(e.path().string()) : "<not a regular file>";
  }
  return files;
}

std::vector<std::string> temporaries_in(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".norvel-", 0) == 0 || name.rfind("norvel-lib-", 0) == 0) names.push_back(name);
  }
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Starts the linker in dir with `prepare` run in the child before exec (to
// close or redirect descriptors).  Answers the process id.
template <class F>
pid_t start_norvel(const std::vector<std::string>& args, const std::string& dir, F prepare) {
  std::vector<std::string> words = {NORVEL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("ZRV_LIB");
    unsetenv("ZRV430_LINKER_OPTS");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    prepare();
    execv(NORVEL_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

class Outputs : public testing::Test {
 protected:
  void SetUp() override {
    // The COFF header's time stamp, the same for every run.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    copy_inputs(dir);
    copy_inputs(ref);
    RunResult r = run_norvel(LINK, ref.path());
    ASSERT_EQ(r.status, 0) << r.err;
    reference = outputs_in(ref.path());
    ASSERT_EQ(reference.size(), 8u);
  }
  ScratchDir dir, ref;
  std::map<std::string, std::string> reference;  // the outputs of LINK
};

// A failed link after a good one leaves every output of the good one as it
// was, to the byte and to the time stamp, and shows nothing new.
TEST_F(Outputs, FailedLinkAfterAGoodOneLeavesTheOutputsAsTheyWere) {
  const std::vector<std::string> plain = {"-R", "crt430.o", "main.o", "libc430.a", "-g", "-fihx_coff", "-o", "prog"};
  ASSERT_EQ(run_norvel(plain, dir.path()).status, 0);
  std::map<std::string, std::string> before = outputs_in(dir.path());
  ASSERT_EQ(before.size(), 4u);
  std::map<std::string, struct timespec> times;
  for (const auto& [name, text] : before) times[name] = stat_of(dir.file(name)).st_mtim;
  dir.write("undef.o", "XL\nH 1 areas 1 global symbols\nM undef\nA text size 0 flags 0\nS _nowhere Ref0000\n");
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  } cases[] = {
      {"an undefined symbol", {"undef.o"}},
      {"a bad -d expression", {"-dx=1/0"}},
      {"too big for the device", {"-blit=0x1100.0x1101"}},
  };
  for (const Case& c : cases) {
    RunResult r = run_norvel(with(plain, c.extra), dir.path());
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    std::map<std::string, std::string> after = outputs_in(dir.path());
    after.erase("undef.o");
    EXPECT_EQ(after, before) << c.what;
    for (const auto& [name, t] : times) {
      struct timespec now = stat_of(dir.file(name)).st_mtim;
      EXPECT_TRUE(now.tv_sec == t.tv_sec && now.tv_nsec == t.tv_nsec) << c.what << ": " << name;
    }
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{}) << c.what;
  }
}

// A file-size limit: the write fails with EFBIG; the error names the file
// and its reason, the status is 1 and the old outputs stay.
TEST_F(Outputs, WriteErrorUnderAFileSizeLimit) {
  for (const std::string& name : PRODUCTS) dir.write(name, "old " + name + "\n");
  std::string cmd = "ulimit -f 16 && exec \"$0\" \"$@\"";  // 16 blocks: the .cof does not fit
  RunResult r = run_program("/bin/sh", with({"-c", cmd, NORVEL_BINARY}, LINK), dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n!ERROR cannot write 'prog\\.cof': File too large\n$")))
      << r.err;
  for (const std::string& name : PRODUCTS) EXPECT_EQ(dir.read(name), "old " + name + "\n");
  EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// A full disk: a small tmpfs holds the map but not the COFF file.  Mounting
// needs root (CI runs as root); elsewhere the case is skipped.
TEST_F(Outputs, WriteErrorOnAFullDisk) {
  std::string mnt = dir.file("small");
  std::filesystem::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=32k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  write_file(mnt + "/prog.hex", "old\n");
  RunResult r = run_norvel(with(LINK, {"-o", "small/prog"}), dir.path());
  std::map<std::string, std::string> left = outputs_in(mnt);
  std::vector<std::string> temps = temporaries_in(mnt);
  umount(mnt.c_str());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\n!ERROR cannot write 'small/prog\\.\\w+': No space left on device\n$")))
      << r.err;
  // The diagnostics of the run may have been written whole; no product is.
  EXPECT_EQ(left["prog.hex"], "old\n");
  for (const char* name : {"prog.cof", "prog.mp", "prog.dbg"}) EXPECT_EQ(left.count(name), 0u) << name;
  for (const auto& [name, text] : left)
    if (name != "prog.hex") {
      EXPECT_EQ(text, reference[name]) << name;
    }
  EXPECT_EQ(temps, std::vector<std::string>{});
}

// An output name that is a symbolic link (even one into an input, or a
// dangling one planted by someone else) or a hard link is replaced, not
// written through; a file that was writable by others is replaced by one
// that is not.
TEST_F(Outputs, LinksUnderOutputNamesAreReplacedNotWrittenThrough) {
  std::string main_o = dir.read("main.o");
  ASSERT_EQ(symlink("main.o", dir.file("prog.mp").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/elsewhere/planted").c_str(), dir.file("prog.dbg").c_str()), 0);
  std::filesystem::create_directory(dir.file("elsewhere"));
  dir.write("keep.txt", "keep\n");
  ASSERT_EQ(link(dir.file("keep.txt").c_str(), dir.file("prog.hex").c_str()), 0);
  dir.write("prog.cof", "theirs\n");
  ASSERT_EQ(chmod(dir.file("prog.cof").c_str(), 0666), 0);

  RunResult r = run_norvel(LINK, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("main.o"), main_o);
  EXPECT_EQ(dir.read("keep.txt"), "keep\n");
  EXPECT_FALSE(dir.exists("elsewhere/planted"));
  mode_t mask = umask(0);
  umask(mask);
  for (const std::string& name : PRODUCTS) {
    struct stat st = stat_of(dir.file(name));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << name;
    EXPECT_EQ(dir.read(name), reference[name]) << name;
  }
}

// Started with standard descriptors closed, the linker opens /dev/null on
// them first: no message lands in an output that took the number.
TEST_F(Outputs, ClosedStandardDescriptors) {
  struct Case {
    const char* what;
    std::vector<int> closed;
  } cases[] = {{"stderr", {2}}, {"stdout and stderr", {1, 2}}, {"all three", {0, 1, 2}}};
  for (const Case& c : cases) {
    ScratchDir run;
    copy_inputs(run);
    pid_t pid = start_norvel(LINK, run.path(), [&] {
      for (int fd : c.closed) close(fd);
    });
    EXPECT_EQ(wait_status(pid), 0) << c.what;
    EXPECT_EQ(outputs_in(run.path()), reference) << c.what;
  }
}

// A reader of stderr that went away costs the messages, not the link: the
// outputs are whole, the status is the link's, and an "@-" option file is
// removed as on any exit.
TEST_F(Outputs, BrokenStderrPipe) {
  dir.write("opts", "-g -fihx_coff\n-O -D\n");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // the first message meets a pipe without a reader
  pid_t pid = start_norvel({"-R", "crt430.o", "main.o", "libc430.a", "@-opts", "-o", "prog"}, dir.path(),
                           [&] { dup2(p[1], 2); });
  close(p[1]);
  EXPECT_EQ(wait_status(pid), 0);
  EXPECT_EQ(outputs_in(dir.path()), reference);
  EXPECT_FALSE(dir.exists("opts"));

  // A failed link behind a broken pipe still fails.
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  pid = start_norvel(with(LINK, {"-dx=1/0"}), dir.path(), [&] { dup2(p[1], 2); });
  close(p[1]);
  EXPECT_EQ(wait_status(pid), 1);
  // The products stay as they were (the map before compression explains
  // the failure and is new).
  std::map<std::string, std::string> after = outputs_in(dir.path());
  for (const std::string& name : PRODUCTS) EXPECT_TRUE(after[name] == reference[name]) << name;
}

// Signals at random moments of a loop of links: afterwards each output is
// absent or exactly the reference, and no temporary file is anywhere.
TEST_F(Outputs, SignalsAtRandomMoments) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_norvel(LINK, dir.path()).status, 0);
  auto link_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(12345);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int interrupted = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0)  // half of the runs start from no outputs at all
      for (const auto& [name, text] : reference) std::filesystem::remove(dir.file(name));
    int sig = signals[rng() % 4];
    pid_t pid = start_norvel(LINK, dir.path(), [] {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    });
    usleep(static_cast<useconds_t>(rng() % (link_us + 1)));
    kill(pid, sig);
    int status = wait_status(pid);
    EXPECT_TRUE(status == 0 || status == 128 + sig) << "run " << i << ": " << status;
    interrupted += status != 0;
    for (const auto& [name, text] : outputs_in(dir.path())) {
      ASSERT_EQ(reference.count(name), 1u) << "run " << i << ": " << name;
      EXPECT_EQ(text, reference[name]) << "run " << i << ": " << name;
    }
    ASSERT_EQ(temporaries_in(dir.path()), std::vector<std::string>{}) << "run " << i;
  }
  RecordProperty("interrupted", interrupted);
}

// Two links racing for one output name: each file is the whole output of
// one of them, never a mix.
TEST_F(Outputs, RacingLinksToOneName) {
  // The two links differ in the fill of the whole address space.
  const std::vector<std::string> a = with(LINK, {"-F", "0x00"}), b = with(LINK, {"-F", "0x55"});
  ScratchDir ra, rb;
  copy_inputs(ra);
  copy_inputs(rb);
  ASSERT_EQ(run_norvel(a, ra.path()).status, 0);
  ASSERT_EQ(run_norvel(b, rb.path()).status, 0);
  std::map<std::string, std::string> out_a = outputs_in(ra.path()), out_b = outputs_in(rb.path());
  ASSERT_NE(out_a["prog.hex"], out_b["prog.hex"]);
  auto quiet = [] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
  };
  for (int i = 0; i < 20; ++i) {
    pid_t pa = start_norvel(a, dir.path(), quiet);
    pid_t pb = start_norvel(b, dir.path(), quiet);
    EXPECT_EQ(wait_status(pa), 0);
    EXPECT_EQ(wait_status(pb), 0);
    for (const auto& [name, text] : outputs_in(dir.path()))
      EXPECT_TRUE(text == out_a[name] || text == out_b[name]) << "pair " << i << ": " << name;
  }
  EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// "@-" removes the option file only while its name still leads to the file
// that was read: an output written under the same name stays.
TEST_F(Outputs, OptionFileReplacedByAnOutputStays) {
  dir.write("prog.mp", "-g -fihx_coff\n");
  RunResult r = run_norvel({"-R", "crt430.o", "main.o", "libc430.a", "@-prog.mp", "-o", "prog"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(dir.exists("prog.mp"));
  EXPECT_EQ(dir.read("prog.mp").rfind("\nArea", 0), 0u) << "the map";
}

// Inputs that are neither files nor pipes (which end; see input_once_test)
// are refused at once.
TEST_F(Outputs, InputThatIsNoRegularFile) {
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero.o").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("null.o").c_str()), 0);
  std::filesystem::create_directory(dir.file("dir.o"));
  for (const char* name : {"zero.o", "null.o", "dir.o"}) {
    RunResult r = run_program(NORVEL_BINARY, {"-R", name, "main.o"}, dir.path(), {}, 20);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, std::string("!ERROR can't open file '") + name + "'\n");
  }
}

// Expressions of -d and -b nested beyond the limit are an error, not a
// stack overflow; the clean-ups run as on any failed link.
TEST_F(Outputs, DeeplyNestedExpressions) {
  struct Case {
    std::string option;
    int status;
  } cases[] = {
      {"-dx=" + std::string(30000, '-') + "1", 1},
      {"-dx=" + std::string(30000, '(') + "1", 1},
      {"-btext=" + std::string(20000, '~') + "0", 1},
      {"-dx=" + std::string(900, '-') + "1", 0},  // deep, but within the limit
  };
  for (const Case& c : cases) {
    ScratchDir tmp;
    RunResult r = run_norvel(with(LINK, {c.option}), dir.path(), {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(r.status, c.status) << c.option.substr(0, 8) << ": " << r.err;
    if (c.status) {
      EXPECT_NE(r.err.find("expression too deeply nested"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// The outputs are named after the file-name part of the first file, in the
// directory that file names.
TEST_F(Outputs, DefaultBaseName) {
  std::filesystem::create_directories(dir.file("proj.v2/build"));
  dir.write("proj.v2/build/main.o", dir.read("main.o"));
  struct Case {
    std::vector<std::string> args;
    std::string hex;
  } cases[] = {
      {{"-R", "main.o", "crt430.o", "libc430.a"}, "main.hex"},
      {{"-R", "./main.o", "crt430.o", "libc430.a"}, "main.hex"},
      {{"-R", "proj.v2/build/main.o", "crt430.o", "libc430.a"}, "proj.v2/build/main.hex"},
  };
  for (const Case& c : cases) {
    RunResult r = run_norvel(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.exists(c.hex)) << c.hex;
    EXPECT_FALSE(dir.exists(".hex"));
    EXPECT_FALSE(dir.exists("proj.hex"));
  }
  RunResult r = run_norvel({"-R", "main.o", "-o", "out/"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR output name 'out/' has no file name\n");
}

}  // namespace
