// Diagnostics and file helpers shared by every unit of the linker.
//
// Messages go to the standard error stream in a few classes told apart by
// their prefix: "!E file(line): " for an error while a file is being read,
// "!ERROR " for one without a file, "!W " for warnings and "!X " for an
// internal consistency failure.  Counted errors never stop the work at once;
// the driver looks at error_count at fixed points.  Every way out of the
// program goes through link_exit(), which unwinds to the entry point so that
// the registered clean-ups (option files given with "@-", the library pass's
// temporary file) always run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Thrown by link_exit(); caught only by the program entry (and by test and
// fuzz drivers, which must observe an exit rather than lose the process).
struct LinkExit {
  int status;
};

// A file removed on every way out.  An option file given with "@-" is
// removed only while its name still leads to the file that was read (same
// device and inode): a map or output written under that name since, or a
// file put there by someone else, stays.
struct CleanupFile {
  std::string path;
  bool check_identity = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The file that "!E file(line): " names.  The reader changes it at every
// input, thousands of times in a big link, and the inputs' names live in the
// run's records until its end: such a name is only pointed to
// (change_message_file).  A name of any other lifetime is copied in
// (set_message_file).  Read like a std::optional<std::string>: `if (f)`,
// `f->c_str()`, `f.value_or("")`.
class MessageFile {
 public:
  MessageFile() = default;
  MessageFile(const MessageFile& o) : name_(o.name_), owned_(o.owned_), own_(o.own_) {}
  MessageFile& operator=(const MessageFile& o) {
    if (this != &o) {
      own_ = o.own_;
      name_ = o.name_;
      owned_ = o.owned_;
    }
    return *this;
  }
  explicit operator bool() const { return has_value(); }
  bool has_value() const { return owned_ || name_ != nullptr; }
  const MessageFile* operator->() const { return this; }
  const char* c_str() const { return owned_ ? own_.c_str() : name_; }
  std::string value_or(const char* none) const { return has_value() ? std::string(c_str()) : std::string(none); }
  // A name that stays valid while it is the message file; nullptr for none.
  void point_to(const char* name) {
    name_ = name;
    owned_ = false;
  }
  void copy(const char* name) {
    own_ = name;
    owned_ = true;
  }
  void reset() { point_to(nullptr); }

 private:
  const char* name_ = nullptr;  // unless owned_
  bool owned_ = false;
  std::string own_;  // the copied name, when owned_
};

struct DiagState {
  int error_count = 0;
  MessageFile message_file;  // none until the reader sets it
  int message_line = 0;
  std::string invocation = "norvel";        // argv[0], for the out-of-memory text
  std::vector<CleanupFile> delete_at_exit;  // files removed on every exit path
  // The directory of the last input opened by a name with a directory part
  // ("dir/" with its slash) and a descriptor of it (O_PATH), or -1.
  std::string input_directory;
  int input_directory_fd = -1;
  // The file store's descriptors whose close is put off (input_fd_close):
  // runs of consecutive numbers, closing_held in all, at most closing_max
  // (-1 until the first is put off in the run).
  struct FdRun {
    int first;
    int count;
  };
  static constexpr int CLOSING_RUNS = 4;
  FdRun closing[CLOSING_RUNS] = {};
  int closing_runs = 0;
  int closing_held = 0;
  int closing_max = -1;
  bool no_close_range = false;  // the system refused close_range once
};
extern DiagState diag_state;

// Start a run with a clean slate (used by the entry point and by tests).
// Files a previous run registered and left are removed first, so that a
// test or fuzz driver running many links leaves none behind.
void diag_reset();

[[noreturn]] void link_exit(int status);

// Remove every file registered with diag_delete_at_exit().  Called once by the
// entry point after the run, whatever its outcome.
void diag_run_cleanups();
void diag_delete_at_exit(const std::string& path);
// Registers a file that was read to be removed at exit, but only while its
// name still leads to the same device and inode.
void diag_delete_at_exit_if_same(const std::string& path, dev_t device, ino_t inode);
// Takes a file off the list (a temporary file renamed into place).
void diag_forget_file(const std::string& path);
// Holds back the cleanup signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while it
// lives, so that the handler never sees the clean-up list half changed nor a
// set of renames half done.  Holds nest: only the outermost one sets and
// restores the mask, so that a step holding them inside a longer hold (a
// temporary taken off the list after its rename) costs no system call.
class DiagSignalHold {
 public:
  DiagSignalHold();
  ~DiagSignalHold();
  DiagSignalHold(const DiagSignalHold&) = delete;
  DiagSignalHold& operator=(const DiagSignalHold&) = delete;
};
// Creates a unique file from a mkstemp() template (which it completes in
// place) and registers it for deletion at exit in one step, so that not even
// a signal can leave the file behind unregistered.  Answers the open file
// descriptor, or -1 when the file cannot be created.
int diag_create_temp_file(std::string& path_template);
// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the registered files
// before the signal ends the program, so that an interrupted link leaves no
// temporary file behind either.  Installed by the program entry only; the
// handlers themselves are set when the first file is registered (until
// then a signal has nothing to remove and ends the program as it would).
void diag_install_signal_cleanup();
// Run first by the program entry: descriptors 0, 1 and 2 that the caller
// left closed are opened on /dev/null (so that no output file takes the
// number of stderr and receives the messages), and SIGPIPE is ignored, so
// that a reader of stderr that went away costs the messages, not the link.
// SIGXFSZ is ignored too, so that a file-size limit is a reported write
// error.
void diag_prepare_standard_streams();

[[gnu::format(printf, 1, 2)]] void link_error(const char* format, ...);
// A further line of the message before it (where the first definition came
// from, a hint, a summary): the same prefix as link_error, not counted.
[[gnu::format(printf, 1, 2)]] void link_error_detail(const char* format, ...);
// A warning: "!W " and the formatted text (which ends its own line).
// Warnings are not counted.
[[gnu::format(printf, 1, 2)]] void link_warning(const char* format, ...);
// "  Please contact Quillmarsh <support address>." after a message that
// points at a fault of the linker rather than of its input.
void contact_line();
// The white-space characters that end a word of an option file, a library
// line or a debug record.  Inline: the library pass asks it of every
// character of every symbol line.
// One test of a bit mask rather than six comparisons: the library pass runs
// every character of every symbol line through here.  Anything below zero
// or above the blank is not white.
inline bool is_white(int c) {
  constexpr uint64_t WHITE = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\n') |
                             (uint64_t{1} << '\r') | (uint64_t{1} << '\v') | (uint64_t{1} << '\f');
  return static_cast<unsigned>(c) <= ' ' && ((WHITE >> c) & 1) != 0;
}
bool starts_with(const std::string& s, const char* prefix);
// Counts an error whose message was written some other way.
void diag_count_error();

// Sets the current message file (nullptr for none), as a copy of `name`;
// answers the previous one.
std::optional<std::string> set_message_file(const char* name);
// The same without a copy either way, for the reader, which changes files
// thousands of times in a link: `name` must stay valid as long as it is the
// message file (the name of a file of the list, kept in the run's records,
// or a literal).
void change_message_file(const char* name);
// The line number of the current message file, and the step to the next line.
// Inline: the reader counts every line of every file.
inline void set_message_line(int line) { diag_state.message_line = line; }
inline void diag_next_line() { diag_state.message_line++; }
// argv[0], for the out-of-memory text.
void diag_set_invocation(const char* name);

[[noreturn]] void consistency_failure(const char* condition, const char* unit, int line);

// Internal invariant of the link and compressor code: on failure the "!X"
// message names the condition text, the unit and the source line.
#define LK_CHECK(cond, unit)                                   \
  do {                                                         \
    if (!(cond)) consistency_failure(#cond, unit, __LINE__);   \
  } while (0)

// Link records live until the end of the run.  They are carved out of large
// blocks rather than allocated one by one (a link of 100,000 symbols makes
// some 300,000 records), and every record whose type has a
// destructor (for the strings and vectors in it) has it remembered, so that
// diag_reset() can free a whole run at once: tests and fuzz drivers run many
// links in one process.  The program itself never frees them (main.cpp).
struct RecordArena {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  unsigned char* free = nullptr;  // next free byte of the newest block
  size_t left = 0;                // bytes left there
  struct Destructor {
    void (*destroy)(void*);
    void* record;
  };
  std::vector<Destructor> destructors;  // in creation order
  size_t count = 0;                     // records made since the last reset
};
// The arena itself; only diag_record_memory and new_record touch it.
extern constinit RecordArena diag_arena_state;
inline RecordArena& diag_record_arena() { return diag_arena_state; }
// Uninitialised room for one record of `size` bytes and alignment `align`.
void* diag_record_memory(size_t size, size_t align);

// Under AddressSanitizer every record is an allocation of its own, so that a
// write past one is caught instead of landing in the next.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool DIAG_RECORD_OWN_BLOCKS = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool DIAG_RECORD_OWN_BLOCKS = true;
#else
inline constexpr bool DIAG_RECORD_OWN_BLOCKS = false;
#endif
#else
inline constexpr bool DIAG_RECORD_OWN_BLOCKS = false;
#endif

// diag_record_memory's common case, inline: the record fits in the current
// block.  A link of thousands of small modules makes some ten records per
// module, and the call was a good part of their cost.  Null when the record
// needs the slow path (a new block, a big record or a sanitizer build).
inline void* diag_record_memory_here(size_t size, size_t align) {
  RecordArena& a = diag_arena_state;
  if (DIAG_RECORD_OWN_BLOCKS || !a.free) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(a.free);
  const size_t skip = ((at + align - 1) & ~(align - 1)) - at;  // alignments are powers of two
  if (skip + size > a.left) return nullptr;
  unsigned char* p = a.free + skip;
  a.left -= skip + size;
  a.free = p + size;
  a.count++;
  return p;
}
// Records made since the last reset.
size_t diag_record_count();

// Zero-filled record that lives until the end of the run.  Allocation failure
// surfaces as std::bad_alloc, which the entry point turns into
// "%s: out of memory\n" and status 1.
template <class T>
T* new_record() {
  void* room = diag_record_memory_here(sizeof(T), alignof(T));
  T* record = new (room ? room : diag_record_memory(sizeof(T), alignof(T))) T{};
  if constexpr (!std::is_trivially_destructible_v<T>)
    diag_record_arena().destructors.push_back({[](void* r) { static_cast<T*>(r)->~T(); }, record});
  return record;
}

// The longest file name formed from a base name and an extension.
constexpr size_t DIAG_FILE_NAME_MAX = 255;

// Opens base + "." + ext (ext may be nullptr).  On failure reports
// "cannot create '%s'" / "cannot open '%s'" and ends the program.
FILE* open_with_ext(const std::string& base, const char* ext, const char* mode);

// Opens an input of the link for reading.  A regular file or a pipe is
// taken; a directory, a socket or a device such as /dev/zero answers
// nullptr (the caller reports it as a file it cannot open) instead of being
// read until memory runs out.  The one place where inputs are opened.
FILE* open_input_file(const std::string& name);
// The same check for a reader that wants the descriptor: answers it, or -1
// (errno EINVAL for a file that is not a regular one), and with `opened` the
// status of what was opened, so that the reader need not ask again.  A
// regular file comes back in non-blocking mode, which Linux ignores for
// regular files; a reader that sees EAGAIN all the same clears it with
// input_fd_blocking() and reads on.
int open_input_fd(const std::string& name, struct stat* opened = nullptr);
// The file store's open, which saves a system call per file: a regular file
// is not asked for its status once more after the open.  *seen is the
// status of what was opened (a pipe's) when *checked is set, else the status
// the name had just before the open, which the reader must confirm by what
// it reads, or else ask the descriptor (see input/lkfile.cpp).  `name` is
// zero-terminated.
int open_input_fd_seen(const char* name, size_t length, struct stat* seen, bool* checked);
void input_fd_blocking(int fd);
// The file store's close of a descriptor it opened: put off, so that the
// descriptors of a run of files are closed in one call (see lkdiag.cpp).
// input_fd_flush closes every one put off; any open that could run out of
// descriptors because of them flushes first, and so does
// input_directory_release at the end of the reading.
void input_fd_flush();
void input_fd_close_slow(int fd);
// Inline, for the common case: the descriptor follows the last one held.
inline void input_fd_close(int fd) {
  DiagState& d = diag_state;
  if (d.closing_held > 0 && d.closing_held < d.closing_max) {
    DiagState::FdRun& last = d.closing[d.closing_runs - 1];
    if (fd == last.first + last.count) {
      last.count++;
      d.closing_held++;
      return;
    }
  }
  input_fd_close_slow(fd);
}
// Inputs in the same directory are opened relative to a descriptor of that
// directory, kept from one open to the next (see lkdiag.cpp).  A reader
// that is through with its inputs gives it back, so that the descriptor is
// not held while the outputs are written; the closes put off go with it.
void input_directory_release();

// Creates (or truncates) a file for writing ("w" or "wb") with mode 0644
// before the umask, so that no output of the link is writable by others
// even under umask 0.  Answers nullptr on failure, without a message.
FILE* create_output_file(const std::string& name, const char* mode);

// "a.b.c" + ".o" -> "a.b.o"; the extension includes its dot.
// Path names as std::filesystem forms them, without that library: it draws
// the whole of the C++ streams and locales into the program, which doubles
// the code and the pointers that every start relocates.
//
// lexically_normal: the name with "." and "dir/.." taken out and the
// separators single ("a//./b/../c" -> "a/c", "" stays "", "./" -> ".").
std::string path_lexically_normal(const std::string& name);
// weakly_canonical: an existing file's real path (realpath()); for a name
// that does not exist, the real path of its longest existing leading part
// with the rest appended, lexically normal.  Empty when a status or the
// real path cannot be had (a permission, a loop of links).
std::string path_weakly_canonical(const std::string& name);
// Whether the name leads to a directory (stat(), links followed).
bool path_is_directory(const std::string& name);

std::string replace_ext(const std::string& name, const char* ext);

bool names_equal_nocase(const std::string& a, const std::string& b);

// The maker's contact, as the internal-failure message and the compressor's
// warnings name it.
const char* support_address();
