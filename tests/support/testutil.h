// Helpers shared by the tests: scratch folders, files, and running the real
// norvel binary with captured output.
#pragma once

#include <map>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh folder under the system's temporary directory, removed on
// destruction unless the environment sets NORVEL_KEEP_SCRATCH.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// Runs a program with the given arguments in dir.  The environment is the
// test's own without ZRV_LIB and ZRV430_LINKER_OPTS, plus `env`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const std::map<std::string, std::string>& env = {},
                      int timeout_seconds = 60);

// The built norvel binary.
RunResult run_norvel(const std::vector<std::string>& args, const std::string& dir,
                     const std::map<std::string, std::string>& env = {});

// Path of a fixture next to the tests of this directory.  Inline, because
// every test program names its own directory in NORVEL_TEST_DIR while the
// rest of the helpers are compiled once for all.
#ifdef NORVEL_TEST_DIR
inline std::string fixture(const std::string& name) { return std::string(NORVEL_TEST_DIR) + "/" + name; }
#endif

// True when a program can be found on PATH.
bool have_program(const std::string& name);
