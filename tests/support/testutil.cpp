/*
 * Gives the tests their scratch folders, whole-file reads and writes, and a way to run a child
 * program with captured output and a time limit. run_program builds on the rest: it makes a
 * scratch folder of its own, points the child's standard output and error at two files there, and
 * reads them back once the child has ended. A global gtest environment, registered during static
 * initialization, swaps TMPDIR for a private folder, so scratch folders made by the running tests
 * land inside it and a leftover shows at the end.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvel-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated copy
  // of the template.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (std::getenv("NORVEL_KEEP_SCRATCH")) return;
  // With an error_code, a failed removal does not throw a filesystem_error, which would end the
  // program on leaving a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  write_file(file(name), content);
}
std::string ScratchDir::read(const std::string& name) const { return read_file(file(name)); }
bool ScratchDir::exists(const std::string& name) const { return file_exists(file(name)); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  // Lets a test write a nested name such as dev/tiny/memory.x without making the folders first.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  // stat follows links, so a dangling link counts as absent, while a directory counts as existing.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::map<std::string, std::string>& env,
                      int timeout_seconds) {
  // Separate from dir, so the two capture files do not mix with what the program writes there. It
  // is removed on return, after both have been read.
  ScratchDir io;
  std::string out_path = io.file("stdout"), err_path = io.file("stderr");

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // The prefixes include the equals sign, so a longer name such as ZRV_LIBX is kept.
    if (s.rfind("ZRV_LIB=", 0) == 0 || s.rfind("ZRV430_LINKER_OPTS=", 0) == 0) continue;
    envs.push_back(s);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leaves by _exit, so exit handlers and stream buffers copied from the test process
    // are not run or flushed a second time. The caller sees 126 for a bad folder and 127 for a
    // program that could not be started.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // A program that reads standard input gets end of file at once instead of waiting on the
    // terminal.
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Returns only on failure. The search uses the PATH of the calling process, not one passed in
    // env, and a relative program path containing a slash is resolved against dir, because chdir
    // came first.
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  RunResult r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which leads to the deadline check and a short
    // sleep.
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows collects the child. A timeout
      // then normally shows as status 128 + 9 = 137, which differential.h tests for.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

RunResult run_norvel(const std::vector<std::string>& args, const std::string& dir,
                     const std::map<std::string, std::string>& env) {
  return run_program(NORVEL_BINARY, args, dir, env);
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace {

// Every test program runs with a TMPDIR of its own, made here before the
// first test, and checks at the end that nothing is left in it: scratch
// folders remove themselves, and whatever else appears there (a temporary
// file of the library pass, one of the output-file unit) is a file some code
// under test failed to remove.  The linker binaries the tests start inherit
// the same TMPDIR, so their leftovers are caught too.
class TmpdirCheck : public testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("NORVEL_KEEP_SCRATCH")) return;  // scratch folders stay on purpose
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvel-tmpdir-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure dir_ stays empty, which makes TearDown leave TMPDIR alone.
    if (!mkdtemp(buf.data())) return;
    dir_ = buf.data();
    const char* old = std::getenv("TMPDIR");
    old_ = old ? old : "";
    // Tells an unset TMPDIR from one set to an empty string, so that TearDown can restore either
    // state.
    had_old_ = old != nullptr;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::string left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
      left += " " + e.path().filename().string();
    // ADD_FAILURE does not return, so the folder is still removed and TMPDIR restored.
    if (!left.empty()) ADD_FAILURE() << "left in TMPDIR by the tests:" << left;
    std::filesystem::remove_all(dir_, ec);
    if (had_old_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::string dir_, old_;
  bool had_old_ = false;
};

// The initializer exists for its call, which registers the environment before main runs. gtest
// takes ownership of the object and deletes it, so it must not be freed here.
[[maybe_unused]] testing::Environment* const tmpdir_check =
    testing::AddGlobalTestEnvironment(new TmpdirCheck);

}  // namespace
