// The linker against hostile surroundings: text inputs written with CR LF
// line ends, a umask of 0, and exits at every stage.  Whatever happens, the
// outputs are the ones the user named, created without write permission for
// others, and the library pass's temporary file is gone afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "testutil.h"

namespace {

const std::vector<std::string> INPUTS = {"crt430.o", "main.o", "libc430.a", "opts"};

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void copy_inputs(const ScratchDir& dir, bool with_crlf) {
  for (const std::string& name : INPUTS) {
    std::string text = read_file(fixture("robust_fixtures/" + name));
    dir.write(name, with_crlf ? crlf(text) : text);
  }
}

std::set<std::string> files_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path))
    names.insert(e.path().filename().string());
  return names;
}

// The files a run added to the directory.
std::set<std::string> outputs_of(const ScratchDir& dir) {
  std::set<std::string> names = files_in(dir.path());
  for (const std::string& name : INPUTS) names.erase(name);
  names.erase("tmp");
  return names;
}

// A directory for the temporary file, given to the linker as TMPDIR.
std::string make_tmpdir(const ScratchDir& dir) {
  std::filesystem::create_directory(dir.file("tmp"));
  return dir.file("tmp");
}

const std::vector<std::string> LINK = {"-R", "crt430.o", "main.o", "libc430.a", "@opts"};
const std::set<std::string> ALL_OUTPUTS = {"prog.cof", "prog.dbg", "prog.dis", "prog.ds2",
                                           "prog.hex", "prog.mini", "prog.mp", "prog.mp2"};

}  // namespace

// Objects, the archive and the option file read with CR LF line ends give
// the same outputs, byte for byte, as with LF line ends: the image, the map
// with its symbols and module names, the debug and COFF files, the
// compressor's listings.
TEST(Robust, CrLfInputsLinkExactlyLikeLfInputs) {
  ScratchDir lf, dos;
  copy_inputs(lf, false);
  copy_inputs(dos, true);
  std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", "0"}};
  RunResult a = run_norvel(LINK, lf.path(), env);
  RunResult b = run_norvel(LINK, dos.path(), env);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.err, b.err);
  ASSERT_EQ(outputs_of(lf), ALL_OUTPUTS);
  ASSERT_EQ(outputs_of(dos), ALL_OUTPUTS);
  for (const std::string& name : ALL_OUTPUTS) EXPECT_EQ(lf.read(name), dos.read(name)) << name;
  // The debug file keeps the source name without a stray carriage return.
  EXPECT_NE(dos.read("prog.dbg").find("main.c\n"), std::string::npos) << dos.read("prog.dbg");
}

// Lines of all three kinds of text input that mix CR LF, LF and a last line
// without any line end.
TEST(Robust, MixedLineEndsAndAMissingLastLineEnd) {
  ScratchDir lf, mixed;
  copy_inputs(lf, false);
  for (const std::string& name : INPUTS) {
    std::string text = read_file(fixture("robust_fixtures/" + name));
    std::string out;
    int line = 0;
    for (char c : text) {
      if (c == '\n' && ++line % 2) out += '\r';
      out += c;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    // An archive's last line is ".end"; without its line end it still ends
    // the module.
    mixed.write(name, out);
  }
  RunResult a = run_norvel(LINK, lf.path(), {{"SOURCE_DATE_EPOCH", "0"}});
  RunResult b = run_norvel(LINK, mixed.path(), {{"SOURCE_DATE_EPOCH", "0"}});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  for (const std::string& name : ALL_OUTPUTS) EXPECT_EQ(lf.read(name), mixed.read(name)) << name;
}

// Under umask 0 every output and listing is created with mode 0644; a umask
// that takes more away still does.  S-records go to their own file.
TEST(Robust, OutputsAreNeverWritableByOthers) {
  for (mode_t mask : {000, 027}) {
    ScratchDir dir;
    copy_inputs(dir, false);
    mode_t old = umask(mask);
    RunResult hex = run_norvel(LINK, dir.path());
    RunResult s19 = run_norvel({"-R", "crt430.o", "main.o", "libc430.a", "-fmots19", "-o", "rec"},
                               dir.path());
    umask(old);
    ASSERT_EQ(hex.status, 0) << hex.err;
    ASSERT_EQ(s19.status, 0) << s19.err;
    std::set<std::string> expected = ALL_OUTPUTS;
    expected.insert({"rec.s19", "rec.mp"});
    ASSERT_EQ(outputs_of(dir), expected);
    for (const std::string& name : expected) {
      struct stat st;
      ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << name << " under umask " << mask;
    }
  }
}

// The file of extracted library modules lives in TMPDIR only for the length
// of the run, whichever way the run ends: a good link, counted errors, a
// fatal error while reading, an output that cannot be created, an internal
// failure, the usage text.
TEST(Robust, TemporaryFileIsRemovedOnEveryExit) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // appended to the link
    const char* bad_main;            // replaces main.o when set
    int status;
  };
  const Case cases[] = {
      {"a good link", {}, nullptr, 0},
      {"an undefined symbol", {"undef.o"}, nullptr, 1},
      {"a fatal record", {}, "H 1 areas 1 global symbols\nS _main Bad0000\n", 1},
      {"an output that cannot be created", {"-o", "no/such/dir/prog"}, nullptr, 1},
      {"an internal failure", {}, "XL\nH 1 areas 1 global symbols\nA text size 4 flags 0\n"
                                  "S _main Def0000\nT 00 00 00 00 00 00\nR 00 00 00 00 01 02 00 00\n",
       1},
      {"the usage text", {"-Z"}, nullptr, 1},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    copy_inputs(dir, false);
    dir.write("undef.o", "H 1 areas 1 global symbols\nM undef\nA text size 0 flags 0\n"
                         "S _nowhere Ref0000\n");
    if (c.bad_main) dir.write("main.o", c.bad_main);
    std::string tmp = make_tmpdir(dir);
    std::vector<std::string> args = LINK;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_norvel(args, dir.path(), {{"TMPDIR", tmp}});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_TRUE(files_in(tmp).empty()) << c.what << ": " << *files_in(tmp).begin();
  }
}

// An interrupted link leaves no temporary file either.  The link's standard
// error is a pipe nobody reads, and wait.o references more undefined names
// than the pipe holds messages for, so the link stops in the report between
// the passes, after the library pass made its temporary file and the
// outputs theirs, until the signal arrives.
namespace {

// The object of the interrupted links below: 4,000 undefined symbols, whose
// report fills the pipe of stderr that nobody reads yet, so the link waits.
std::string waiting_object() {
  std::string many = "XL\nH 1 areas 4000 global symbols\nM wait\nA text size 0 flags 0\n";
  for (int i = 0; i < 4000; ++i) many += "S _undefined_" + std::to_string(i) + " Ref0000\n";
  return many;
}

// Starts that link in dir, with TMPDIR at tmp and `sig` at `disposition`,
// its stderr into *err_read, and waits until the library pass has made its
// temporary file (before it blocks on the pipe).
pid_t start_waiting_link(const ScratchDir& dir, const std::string& tmp, int sig, sighandler_t disposition,
                         int* err_read) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    setenv("TMPDIR", tmp.c_str(), 1);
    signal(sig, disposition);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    execl(NORVEL_BINARY, NORVEL_BINARY, "-R", "crt430.o", "libc430.a", "wait.o", (char*)nullptr);
    _exit(127);
  }
  close(err_pipe[1]);
  *err_read = err_pipe[0];
  for (int i = 0; pid > 0 && i < 10000 && files_in(tmp).empty(); ++i) usleep(1000);
  return pid;
}

}  // namespace

TEST(Robust, TemporaryFileIsRemovedWhenTheLinkIsInterrupted) {
  const std::string many = waiting_object();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ScratchDir dir;
    copy_inputs(dir, false);
    std::string tmp = make_tmpdir(dir);
    dir.write("wait.o", many);
    int err_read = -1;
    pid_t pid = start_waiting_link(dir, tmp, sig, SIG_DFL, &err_read);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(files_in(tmp).size(), 1u) << "signal " << sig;
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
    close(err_read);
    EXPECT_TRUE(files_in(tmp).empty()) << "signal " << sig;
    // Nor an output, finished or not, under its name or a temporary one.
    EXPECT_EQ(outputs_of(dir), std::set<std::string>{"wait.o"}) << "signal " << sig;
  }
}

// A clean-up signal that the caller ignores (nohup, a background job)
// stays ignored once the link has files to remove: the link goes on to its
// end, and its temporary file is removed all the same.
TEST(Robust, IgnoredSignalStaysIgnored) {
  const std::string many = waiting_object();
  for (int sig : {SIGHUP, SIGINT}) {
    ScratchDir dir;
    copy_inputs(dir, false);
    std::string tmp = make_tmpdir(dir);
    dir.write("wait.o", many);
    int err_read = -1;
    // The temporary file is registered, and the handlers set, before the
    // link blocks on the pipe.
    pid_t pid = start_waiting_link(dir, tmp, sig, SIG_IGN, &err_read);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(files_in(tmp).size(), 1u) << "signal " << sig;
    kill(pid, sig);
    char buf[4096];
    while (read(err_read, buf, sizeof buf) > 0) {
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "signal " << sig << ", status " << status;
    close(err_read);
    EXPECT_TRUE(files_in(tmp).empty()) << "signal " << sig;
  }
}

// The compressor's listings go where the other outputs go, also when a
// directory of the output name holds a dot.
TEST(Robust, ListingsStayInTheOutputDirectory) {
  ScratchDir dir;
  copy_inputs(dir, false);
  std::filesystem::create_directory(dir.file("out.d"));
  RunResult r = run_norvel({"-R", "crt430.o", "main.o", "libc430.a", "-O", "-D", "-o", "out.d/prog"},
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(outputs_of(dir), std::set<std::string>{"out.d"});
  EXPECT_EQ(files_in(dir.file("out.d")),
            (std::set<std::string>{"prog.dis", "prog.ds2", "prog.hex", "prog.mini", "prog.mp",
                                   "prog.mp2"}));
}
