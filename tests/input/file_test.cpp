// The file store: texts kept for the whole link, found again by their file,
// and the inputs' directory descriptor given back before the outputs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/lkdiag.h"
#include "input/lkfile.h"
#include "model/lkmodel.h"
#include "testutil.h"

namespace {

class FileStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    diag_reset();
    file_store_reset();
  }
  void TearDown() override {
    file_store_reset();
    diag_reset();
  }
};

std::string text_of(const FileText* t) { return t ? std::string(t->bytes.get(), t->size) : "<none>"; }

// The descriptors open in this process.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Runs `body` in a child process (whose limits and filters it may change at
// will) and answers the child's exit status: 0 when every check held, else
// the number of the first that failed.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// A directory of `n` small inputs, each with its own text.
struct ManyInputs {
  ScratchDir dir;
  std::vector<InputFile> files;
  explicit ManyInputs(int n) : files(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) dir.write(name(i), text(i));
  }
  static std::string name(int i) { return "m" + std::to_string(i) + ".o"; }
  static std::string text(int i) { return "XL\nM m" + std::to_string(i) + "\n"; }
  // Reads inputs from .. to - 1, by the whole name or (`bare`) by the name
  // in the working directory; 0 when every text came back whole.
  int read(int from, int to, bool bare = false) {
    for (int i = from; i < to; ++i) {
      const FileText* t = file_store_read(&files[static_cast<size_t>(i)], bare ? name(i) : dir.file(name(i)));
      if (text_of(t) != text(i)) return 1;
    }
    return 0;
  }
};

// The store's descriptors are closed in runs (base/lkdiag.cpp): whatever
// the runs, every file is read whole, no more descriptors are held than the
// bound, none stays open once the reading is through, and a descriptor of
// someone else's among them is left open.
TEST_F(FileStoreTest, DescriptorsClosedInRunsAllGoAndOnlyThose) {
  ManyInputs in(300);
  const std::vector<int> before = open_descriptors();
  const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);  // below all the store takes
  ASSERT_GE(low, 0);
  ASSERT_EQ(in.read(0, 100), 0);
  EXPECT_GT(diag_state.closing_held, 0);
  EXPECT_LE(diag_state.closing_held, diag_state.closing_max);
  // A descriptor taken in between, by the test, breaks the run of numbers.
  const int foreign = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(in.read(100, 200), 0);
  // One given back below the runs is the next input's.
  close(low);
  ASSERT_EQ(in.read(200, 300), 0);
  EXPECT_LE(diag_state.closing_held, diag_state.closing_max);
  input_directory_release();
  EXPECT_EQ(diag_state.closing_held, 0);
  EXPECT_NE(fcntl(foreign, F_GETFD), -1) << "someone else's descriptor was closed";
  close(foreign);
  EXPECT_EQ(open_descriptors(), before);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(text_of(file_store_find(&in.files[i])), ManyInputs::text(i)) << i;
}

// Under a limit of descriptors that the held ones reach (the limit lowered
// after the bound was taken from a higher one), the open that meets the
// limit closes the held descriptors and is tried again: every file is read,
// by a name in the working directory as by one through a kept directory.
TEST_F(FileStoreTest, HeldDescriptorsGoWhenTheLimitIsMet) {
  ManyInputs in(200);
  for (bool bare : {true, false}) {
    const int status = in_child([&] {
      if (bare && chdir(in.dir.path().c_str()) != 0) return 10;
      if (in.read(0, 1, bare) != 0) return 2;
      if (diag_state.closing_max < 8) return 0;  // a low limit already: nothing is held for long
      // A few free descriptors, fewer than the store would hold.
      const int next = open("/dev/null", O_RDONLY);
      if (next < 0) return 3;
      close(next);
      struct rlimit limit {};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
      limit.rlim_cur = static_cast<rlim_t>(next + 5);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
      if (in.read(1, 200, bare) != 0) return 6;
      if (diag_state.closing_held > 5) return 7;
      if (!bare && diag_state.input_directory_fd < 0) return 11;  // the directory stays kept
      // The outputs' opens find the descriptors free.
      FILE* out = create_output_file(in.dir.file("out.txt"), "w");
      if (!out) return 8;
      std::fclose(out);
      input_directory_release();
      if (diag_state.closing_held != 0) return 9;
      return 0;
    });
    EXPECT_EQ(status, 0) << (bare ? "by names in the working directory" : "through the kept directory");
  }
}

// Where the system refuses close_range (a kernel before 5.9; here a filter
// that answers ENOSYS as such a kernel does), the held descriptors are
// closed one by one, and all of them.
TEST_F(FileStoreTest, HeldDescriptorsCloseWithoutCloseRange) {
  ManyInputs in(150);
  const std::vector<int> before = open_descriptors();
  const int status = in_child([&] {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return 3;
    if (in.read(0, 150) != 0) return 4;
    input_directory_release();
    if (diag_state.closing_max >= 2 && !diag_state.no_close_range) return 5;
    if (open_descriptors() != before) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Enough files for the index to grow many times over; every text stays where
// it was put while the later ones come, and each file finds its own.
TEST_F(FileStoreTest, ManyFilesKeepTheirTexts) {
  constexpr int N = 3000;
  std::vector<InputFile> files(N);
  std::vector<const FileText*> kept;
  for (int i = 0; i < N; ++i) kept.push_back(file_store_put(&files[i], "text " + std::to_string(i)));
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(file_store_find(&files[i]), kept[i]) << i;
    ASSERT_EQ(text_of(kept[i]), "text " + std::to_string(i));
  }
  InputFile stranger;
  EXPECT_EQ(file_store_find(&stranger), nullptr);

  // Given back, a text is gone; the others stay.
  for (int i = 0; i < N; i += 2) file_store_drop(&files[i]);
  for (int i = 0; i < N; ++i)
    ASSERT_EQ(text_of(file_store_find(&files[i])), i % 2 ? "text " + std::to_string(i) : "<none>") << i;
  file_store_drop(&stranger);  // nothing to give back

  // A file given back may be stored again; one stored twice keeps the last.
  EXPECT_EQ(text_of(file_store_put(&files[0], "again")), "again");
  EXPECT_EQ(text_of(file_store_find(&files[0])), "again");
  EXPECT_EQ(text_of(file_store_put(&files[1], "replaced")), "replaced");
  EXPECT_EQ(text_of(file_store_find(&files[1])), "replaced");

  file_store_reset();
  EXPECT_EQ(file_store_find(&files[1]), nullptr);
  EXPECT_TRUE(file_store_state.texts.empty());
}

TEST_F(FileStoreTest, ReadsKeepOnlyWhatCouldBeRead) {
  ScratchDir dir;
  dir.write("a.o", "XL\n");
  dir.write("empty.o", "");
  std::filesystem::create_directory(dir.file("d"));
  InputFile a, empty, missing, directory;
  EXPECT_EQ(text_of(file_store_read(&a, dir.file("a.o"))), "XL\n");
  const FileText* e = file_store_read(&empty, dir.file("empty.o"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->loaded);
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(file_store_read(&missing, dir.file("missing.o")), nullptr);
  EXPECT_EQ(file_store_find(&missing), nullptr);
  EXPECT_EQ(file_store_read(&directory, dir.file("d")), nullptr);
  EXPECT_EQ(file_store_find(&directory), nullptr);
  // A failed read of a file already kept leaves its text alone.
  EXPECT_EQ(file_store_read(&a, dir.file("missing.o")), nullptr);
  EXPECT_EQ(text_of(file_store_find(&a)), "XL\n");
}

// A file whose status announces no size, or another size than it has, is
// read whole all the same: the status of the name is only a first guess.
TEST_F(FileStoreTest, ReadsWhatTheFileHasNotWhatItsStatusSays) {
  InputFile proc, grown;
  const FileText* t = file_store_read(&proc, "/proc/self/status");  // a size of 0
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(text_of(t).rfind("Name:", 0), 0u) << text_of(t);
  EXPECT_EQ(text_of(t).back(), '\n');
  // Past a block of its own: bigger than the first guess for a size-less file.
  ScratchDir dir;
  const std::string big(70000, 'x');
  dir.write("big.o", big);
  EXPECT_EQ(text_of(file_store_read(&grown, dir.file("big.o"))), big);
}

// While another thread keeps putting a regular file, another one of a
// different size, a device and a directory in a name's place, every read of
// the name gives one of the two files whole, or fails: never the device's
// bytes, the directory, or a mixture.  (Each read's status and open may
// straddle a swap.)
TEST_F(FileStoreTest, ANameSwappedWhileReadIsNeverReadAsWhatItLeadsTo) {
  ScratchDir dir;
  const std::string first = "XL\nH 1 areas 0 global symbols\n", second = "XL\n";
  dir.write("first", first);
  dir.write("second", second);
  std::filesystem::create_directory(dir.file("d"));
  std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
  std::filesystem::create_directory_symlink(dir.file("d"), dir.file("dir"));
  const std::string name = dir.file("in.o");
  dir.write("in.o", first);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> swaps{0};
  std::thread swapper([&] {
    const char* kinds[] = {"first", "zero", "second", "dir"};
    for (unsigned i = 0; !stop; ++i, ++swaps) {
      // A fresh link or copy each time, renamed over the name at once.
      const std::string kind = kinds[i % 4], next = dir.file("next");
      std::error_code ec;
      std::filesystem::remove(next, ec);
      if (kind == "zero" || kind == "dir")
        std::filesystem::create_symlink(kind == "zero" ? "/dev/zero" : dir.file("d"), next, ec);
      else
        std::filesystem::copy_file(dir.file(kind), next, ec);
      ASSERT_EQ(rename(next.c_str(), name.c_str()), 0);
    }
  });
  // At least 20,000 reads, and on until the swapper has been round a few
  // hundred times (it may start late), within a bound; the store is emptied
  // now and then.
  std::vector<InputFile> files(1000);
  int read = 0;
  std::string wrong;  // the first text that is neither file
  for (size_t k = 0; k < 20000 || (swaps < 400 && k < 1000000); ++k) {
    if (k % files.size() == 0) file_store_reset();
    const FileText* t = file_store_read(&files[k % files.size()], name);
    if (!t) continue;
    ++read;
    const std::string got = text_of(t);
    if (got != first && got != second && wrong.empty()) wrong = std::to_string(got.size()) + " bytes";
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(wrong, "");
  EXPECT_GT(read, 0);
  EXPECT_GE(swaps, 400u);
}

const char* MAIN_O =
    "XL\nH 1 areas 1 global symbols\nM main\nA text size 4 flags 0\nS _main Def0000\n"
    "T 00 00 30 41 30 41\nR 00 00 00 00\n";
const char* UTIL_O =
    "XL\nH 1 areas 1 global symbols\nM util\nA text size 2 flags 0\nS _util Def0000\n"
    "T 00 00 30 41\nR 00 00 00 00\n";

// The inputs of a subdirectory are read through a descriptor of it, which
// is given back before the outputs are made, and the last free descriptor
// goes to the input itself: the link needs no more descriptors than the
// same link of inputs in the working directory (which the test finds by
// lowering the limit until the link fails; the test's own process may hand
// down a few open ones).
TEST(InputDescriptors, ADirectoryOfInputsCostsNoDescriptor) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  for (const std::string& d : {std::string("sub/"), std::string()}) {
    dir.write(d + "main.o", MAIN_O);
    dir.write(d + "util.o", UTIL_O);
  }
  auto link = [&](const std::string& d, int descriptors) {
    std::vector<std::string> args = {"-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"",
                                     NORVEL_BINARY, "-R", "-btext:0x1100", "-o", "prog", d + "main.o", d + "util.o"};
    std::filesystem::remove(dir.file("prog.hex"));
    std::filesystem::remove(dir.file("prog.mp"));
    return run_program("/bin/sh", args, dir.path());
  };
  RunResult here = link("", 64);
  ASSERT_EQ(here.status, 0) << here.err;
  const std::string hex = dir.read("prog.hex");
  int fewest = 64;
  while (fewest > 3 && link("", fewest - 1).status == 0) --fewest;
  ASSERT_LT(fewest, 64);

  RunResult sub = link("sub/", fewest);
  EXPECT_EQ(sub.status, 0) << sub.err;
  EXPECT_EQ(sub.err, here.err);
  EXPECT_EQ(dir.read("prog.hex"), hex);
  // One fewer fails at the outputs, not at the inputs, as it does without
  // the directory.
  RunResult less = link("sub/", fewest - 1);
  EXPECT_EQ(less.status, 1);
  EXPECT_EQ(less.err, link("", fewest - 1).err);
  EXPECT_EQ(less.err.find("can't open file"), std::string::npos) << less.err;
}

}  // namespace
