// Diagnostics and file helpers.
#include "driver/lkdiag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/lkrloc.h"
#include "input/lkread.h"

#ifndef NORVEL_SUPPORT_ADDRESS
#define NORVEL_SUPPORT_ADDRESS "support@quillmarsh.example"
#endif

// Errors are printed to stderr and counted in one shared state, which also holds the input
// position for their prefix and the files to delete at the end. Reporting an error does not stop
// the run by itself. A fatal path goes on to throw LinkExit, which carries the status up to
// whoever catches it. The file helpers build on this, turning a failed open into an error followed
// by that exit.
DiagState diag_state;

namespace {
// Formed file names and the replace_ext buffer have fixed limits; a longer
// name is refused rather than cut, so that no output lands under a name the
// user did not give.
constexpr size_t FILE_NAME_MAX = 255;
constexpr size_t EXT_BUFFER_MAX = 4096;
}  // namespace

// The function-local static is built on the first call, so code running during static
// initialisation can use the list too.
std::vector<std::unique_ptr<RecordBase>>& diag_records() {
  static std::vector<std::unique_ptr<RecordBase>> records;
  return records;
}

// Clearing the list destroys the records, so no pointer to one may be kept across a reset. The
// delete list is dropped without removing its files; diag_run_cleanups must come first if they are
// to go.
void diag_reset() {
  diag_state = DiagState{};
  diag_records().clear();
}

const char* support_address() { return NORVEL_SUPPORT_ADDRESS; }

// Throwing instead of calling exit() lets the destructors of the frames in between run.
[[noreturn]] void link_exit(int status) { throw LinkExit{status}; }

// Paths are compared as text, so "a.tmp" and "./a.tmp" make two entries.
void diag_delete_at_exit(const std::string& path) {
  for (const auto& p : diag_state.delete_at_exit)
    if (p == path) return;
  diag_state.delete_at_exit.push_back(path);
}

void diag_run_cleanups() {
  // The result is ignored, so a file that is already gone does no harm.
  for (const auto& p : diag_state.delete_at_exit) std::remove(p.c_str());
  diag_state.delete_at_exit.clear();
}

void link_error(const char* format, ...) {
  if (diag_state.message_file)
    std::fprintf(stderr, "!E %s(%d): ", diag_state.message_file->c_str(), diag_state.message_line);
  else
    std::fputs("!ERROR ", stderr);
  diag_state.error_count++;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Returns the old name so that a caller can put it back after a nested input; null clears it, and
// errors then start with "!ERROR".
std::optional<std::string> set_message_file(const char* name) {
  std::optional<std::string> previous = diag_state.message_file;
  if (name)
    diag_state.message_file = name;
  else
    diag_state.message_file.reset();
  return previous;
}

void consistency_failure(const char* condition, const char* unit, int line) {
  std::fprintf(stderr,
               "!X The compiler has failed an internal consistency check. This may be due\n"
               "  to incorrect input or an internal error. Please report the information\n"
               "  %s at %s(%d) to \"Quillmarsh\" %s\n",
               condition, unit, line, support_address());
  link_exit(1);
}

FILE* open_with_ext(const std::string& base, const char* ext, const char* mode) {
  std::string name = base;
  if (ext) {
    name += '.';
    name += ext;
  }
  const char* verb = mode[0] == 'w' ? "create" : "open";
  // The limit covers the whole name, path and extension included: a base of 251 characters plus
  // ".hex" makes 255 and passes, 252 is refused.
  if (name.size() > FILE_NAME_MAX) {
    link_error("cannot %s '%s': file name longer than %zu characters", verb, name.c_str(),
               FILE_NAME_MAX);
    link_exit(1);
  }
  FILE* f = mode[0] == 'w' ? create_output_file(name, mode) : std::fopen(name.c_str(), mode);
  if (!f) {
    link_error("cannot %s '%s'", verb, name.c_str());
    link_exit(1);
  }
  return f;
}

FILE* create_output_file(const std::string& name, const char* mode) {
  // fopen() would create the file with mode 0666 before the umask.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  // Without a stream nothing else owns the descriptor, so it is closed here.
  if (!f) ::close(fd);
  return f;
}

// No dot is added, unlike in open_with_ext: "a.rel" with ".map" gives "a.map".
std::string replace_ext(const std::string& name, const char* ext) {
  std::string result = name.substr(0, std::min(name.size(), EXT_BUFFER_MAX - 1));
  size_t dot = result.rfind('.');
  if (dot != std::string::npos) result.erase(dot);
  result += ext;
  if (result.size() >= EXT_BUFFER_MAX) result.resize(EXT_BUFFER_MAX - 1);
  return result;
}

bool names_equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void report_area_context(const char* message) {
  const AreaSegment* seg = rloc_state.current_segment;
  const Area* area = rloc_state.current_area;
  const char* module = seg && seg->header ? seg->header->module_name.c_str() : "";
  const char* area_name = area ? area->name.c_str() : "";
  link_error("%s in '%s' area '%s'", message, module, area_name);
}
