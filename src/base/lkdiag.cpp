// Diagnostics and file helpers.
#include "base/lkdiag.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "util/arena.h"
#include "util/pages.h"

#ifndef NORVEL_SUPPORT_ADDRESS
#define NORVEL_SUPPORT_ADDRESS "support@quillmarsh.example"
#endif

DiagState diag_state;

namespace {
// Formed file names and the replace_ext buffer have fixed limits; a longer
// name is refused rather than cut, so that no output lands under a name the
// user did not give.
constexpr size_t FILE_NAME_MAX = DIAG_FILE_NAME_MAX;
constexpr size_t EXT_BUFFER_MAX = 4096;
}  // namespace

namespace {
// The list of files to delete is read by the signal handler, so it changes
// only while the cleanup signals are held back (DiagSignalHold).
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds nest: only the outermost one changes the mask (see lkdiag.h).
int signal_hold_depth = 0;
sigset_t signal_hold_saved;

// The signal handler's copy of the list: fixed arrays, so that the handler
// touches no allocator and no container, only plain bytes it then hands to
// stat() and unlink(), both safe in a handler.  It is rebuilt from
// diag_state.delete_at_exit, with the signals held back, whenever that list
// changes.  A run registers a handful of temporaries and option files; a
// name that does not fit (too many, or too long) is still removed on every
// ordinary exit path, only not by the handler.  The names lie one after the
// other in one pool with room for every slot's longest name, so that a run
// touches only the few pages its names take (a slot of its own for each
// would be a fresh page for each).
constexpr size_t SIGNAL_SLOTS = 256;
constexpr size_t SIGNAL_PATH_MAX = PATH_MAX;
struct SignalSlot {
  const char* path;  // in signal_paths
  bool check_identity;
  dev_t device;
  ino_t inode;
};
SignalSlot signal_slots[SIGNAL_SLOTS];
char signal_paths[SIGNAL_SLOTS * SIGNAL_PATH_MAX];
volatile sig_atomic_t signal_slot_count = 0;

// The handlers are wanted (the program entry asked for them) and set.
bool signal_cleanup_wanted = false;
bool signal_cleanup_set = false;
void cleanup_on_signal(int sig);

// Sets the handlers, with the cleanup signals held back.  A run that never
// has a file to remove (a usage message, an option or a name refused)
// never needs them, and one that has such a file sets each handler with
// one call: the call that sets it answers what was there before, and a
// signal the caller ignores (nohup, a background job) gets its SIG_IGN
// back before it could be delivered, since the signals are held.  That is
// four calls in place of a look and a set for each signal at every start.
void set_signal_handlers() {
  signal_cleanup_set = true;
  struct sigaction sa {};
  sa.sa_handler = cleanup_on_signal;
  sigemptyset(&sa.sa_mask);
  for (int other : CLEANUP_SIGNALS) sigaddset(&sa.sa_mask, other);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : CLEANUP_SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(sig, &old, nullptr);
  }
}

// Called with the cleanup signals held back.
void rebuild_signal_slots() {
  size_t n = 0, pool = 0;
  for (const CleanupFile& f : diag_state.delete_at_exit) {
    if (n == SIGNAL_SLOTS) break;
    if (f.path.size() >= SIGNAL_PATH_MAX) continue;
    SignalSlot& slot = signal_slots[n++];
    std::memcpy(signal_paths + pool, f.path.c_str(), f.path.size() + 1);
    slot.path = signal_paths + pool;
    pool += f.path.size() + 1;
    slot.check_identity = f.check_identity;
    slot.device = f.device;
    slot.inode = f.inode;
  }
  signal_slot_count = static_cast<sig_atomic_t>(n);
  if (n > 0 && signal_cleanup_wanted && !signal_cleanup_set) set_signal_handlers();
}

bool still_same_file(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The handler was installed for one delivery only: raising the signal again
// ends the program the way the signal would have.
void cleanup_on_signal(int sig) {
  int saved_errno = errno;
  for (sig_atomic_t i = 0; i < signal_slot_count; ++i) {
    const SignalSlot& slot = signal_slots[i];
    if (slot.check_identity) {
      struct stat st;
      if (::stat(slot.path, &st) != 0 || st.st_dev != slot.device || st.st_ino != slot.inode)
        continue;
    }
    unlink(slot.path);
  }
  errno = saved_errno;
  raise(sig);
}

void remove_registered_files() {
  if (diag_state.delete_at_exit.empty() && signal_slot_count == 0) return;
  DiagSignalHold hold;
  for (const CleanupFile& f : diag_state.delete_at_exit) {
    if (f.check_identity && !still_same_file(f.path, f.device, f.inode)) continue;
    std::remove(f.path.c_str());
  }
  diag_state.delete_at_exit.clear();
  rebuild_signal_slots();
}
}  // namespace

namespace {
// Alignments are powers of two (alignof).
unsigned char* align_up(unsigned char* p, size_t align) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return p + (((a + align - 1) & ~(align - 1)) - a);
}
}  // namespace

// A plain global rather than a function's static: every record is made here
// (hundreds of thousands in a big link), and the static's guard was a test
// on each of them.  Constant-initialised, so it is ready before any code runs.
constinit RecordArena diag_arena_state;

void* diag_record_memory(size_t size, size_t align) {
  constexpr size_t BLOCK = 64 * 1024;
  RecordArena& a = diag_arena_state;
  a.count++;
  if (DIAG_RECORD_OWN_BLOCKS || size + align > BLOCK / 4) {
    // A big record gets a block of its own, so that little room is lost at
    // the end of a block; the current block goes on serving.
    a.blocks.emplace_back(new unsigned char[size + align]);
    return align_up(a.blocks.back().get(), align);
  }
  unsigned char* p = a.free ? align_up(a.free, align) : nullptr;
  if (!p || p + size > a.free + a.left) {
    a.blocks.emplace_back(new unsigned char[BLOCK]);
    // A run that has filled one block goes on to fill the next: its pages
    // are made present in one call rather than faulted in one by one as
    // the records are made (a link of 2,000 modules fills seven blocks).
    // The first block is left to fault, so that a small link touches only
    // the pages its few records take.
    if (a.free) populate_pages(a.blocks.back().get(), BLOCK);
    a.free = a.blocks.back().get();
    a.left = BLOCK;
    p = align_up(a.free, align);
  }
  a.left -= static_cast<size_t>(p + size - a.free);
  a.free = p + size;
  return p;
}

DiagSignalHold::DiagSignalHold() {
  if (signal_hold_depth++ > 0) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CLEANUP_SIGNALS) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &signal_hold_saved);
}

DiagSignalHold::~DiagSignalHold() {
  if (--signal_hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &signal_hold_saved, nullptr);
}

size_t diag_record_count() { return diag_record_arena().count; }

namespace {
void exit_out_of_memory() { link_exit(1); }
}  // namespace

void diag_reset() {
  remove_registered_files();
  input_directory_release();
  // The list is empty now, and so is the handler's copy of it.
  diag_state = DiagState{};
  // The records die in the reverse order of their making, then their memory.
  RecordArena& records = diag_record_arena();
  for (size_t i = records.destructors.size(); i-- > 0;)
    records.destructors[i].destroy(records.destructors[i].record);
  records = RecordArena{};
  // The support structures end the program through this exit path too.
  arena_set_out_of_memory_hook(exit_out_of_memory);
}

void link_warning(const char* format, ...) {
  std::fputs("!W ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void contact_line() { std::fprintf(stderr, "  Please contact Quillmarsh %s.\n", support_address()); }

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}



void diag_set_invocation(const char* name) { diag_state.invocation = name; }

void diag_count_error() { diag_state.error_count++; }

const char* support_address() { return NORVEL_SUPPORT_ADDRESS; }

[[noreturn]] void link_exit(int status) { throw LinkExit{status}; }

namespace {
void register_cleanup(CleanupFile file) {
  for (const CleanupFile& f : diag_state.delete_at_exit)
    if (f.path == file.path) return;
  DiagSignalHold hold;
  diag_state.delete_at_exit.push_back(std::move(file));
  rebuild_signal_slots();
}
}  // namespace

void diag_delete_at_exit(const std::string& path) { register_cleanup(CleanupFile{path}); }

void diag_delete_at_exit_if_same(const std::string& path, dev_t device, ino_t inode) {
  register_cleanup(CleanupFile{path, true, device, inode});
}

void diag_forget_file(const std::string& path) {
  DiagSignalHold hold;
  auto& list = diag_state.delete_at_exit;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const CleanupFile& f) { return f.path == path; }),
             list.end());
  rebuild_signal_slots();
}

int diag_create_temp_file(std::string& path_template) {
  std::vector<char> buf(path_template.begin(), path_template.end());
  buf.push_back('\0');
  input_fd_flush();
  DiagSignalHold hold;
  int fd = mkstemp(buf.data());
  if (fd < 0) return -1;
  path_template = buf.data();
  diag_state.delete_at_exit.push_back(CleanupFile{path_template});
  rebuild_signal_slots();
  return fd;
}

void diag_run_cleanups() { remove_registered_files(); }

void diag_prepare_standard_streams() {
  // Descriptors are handed out lowest first and every lower one is open by
  // the time a closed one is met, so each open() below lands on it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::close(got);  // cannot happen while fd is the lowest free number
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) then fails the write with EFBIG, which is
  // reported like a full disk, instead of ending the program half way.
  std::signal(SIGXFSZ, SIG_IGN);
}

void diag_install_signal_cleanup() {
  signal_cleanup_wanted = true;
  if (signal_slot_count == 0 || signal_cleanup_set) return;
  DiagSignalHold hold;  // files registered before: the handlers now
  set_signal_handlers();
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

void link_error_detail(const char* format, ...) {
  if (diag_state.message_file)
    std::fprintf(stderr, "!E %s(%d): ", diag_state.message_file->c_str(), diag_state.message_line);
  else
    std::fputs("!ERROR ", stderr);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

std::optional<std::string> set_message_file(const char* name) {
  std::optional<std::string> previous;
  if (diag_state.message_file) previous = diag_state.message_file->c_str();
  if (name)
    diag_state.message_file.copy(name);
  else
    diag_state.message_file.reset();
  return previous;
}

void change_message_file(const char* name) { diag_state.message_file.point_to(name); }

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
  if (name.size() > FILE_NAME_MAX) {
    link_error("cannot %s '%s': file name longer than %zu characters", verb, name.c_str(),
               FILE_NAME_MAX);
    link_exit(1);
  }
  FILE* f = mode[0] == 'w' ? create_output_file(name, mode) : open_input_file(name);
  if (!f) {
    link_error("cannot %s '%s'", verb, name.c_str());
    link_exit(1);
  }
  return f;
}

namespace {
// After a failed open: when the descriptors have run out (EMFILE, ENFILE)
// and the file store holds some whose close it put off, those go first and
// the open is tried once more.  Out of line, so that the open that succeeds
// stays short.
[[gnu::noinline]] int open_flushed(int dir, const char* rest, int flags) {
  if ((errno != EMFILE && errno != ENFILE) || diag_state.closing_held == 0) return -1;
  input_fd_flush();
  return ::openat(dir, rest, flags);
}

// A descriptor for `rest` relative to `dir`, the held ones given back should
// the descriptors run out.
inline int open_flushing(int dir, const char* rest, int flags) {
  const int fd = ::openat(dir, rest, flags);
  return fd >= 0 ? fd : open_flushed(dir, rest, flags);
}

// Where an input is looked up: a directory descriptor (or AT_FDCWD) and the
// name relative to it.
struct InputPlace {
  int dir;
  const char* rest;
};

// The kernel walks every component of a name on each call that takes one,
// and each input is looked up twice (the status first, then the open).  A
// link of thousands of modules from one directory would walk that
// directory's path thousands of times over, which costs more than reading
// the modules.  So a name with a directory part is split at its last slash:
// the directory is opened once (O_PATH, which needs only the search
// permission a walk through it needs) and kept while the following inputs
// come from the same directory part, and the file-name part is looked up
// relative to it.  That is the same walk from the same working directory,
// symbolic links followed alike, and the messages keep the name as given;
// only a directory renamed or replaced while its inputs are being read is
// seen as it was at the first of them.  A name without a slash is looked
// up in the working directory (one component, nothing to save), and a name
// ending in one, or one whose directory cannot be opened, goes the whole
// way, so that its failure is the ordinary one.
InputPlace input_place(const char* name, size_t length, bool keep_directory) {
  const void* last = length ? ::memrchr(name, '/', length) : nullptr;
  if (!keep_directory || !last) return {AT_FDCWD, name};
  const size_t dir_size = static_cast<size_t>(static_cast<const char*>(last) - name) + 1;
  if (dir_size == length) return {AT_FDCWD, name};
  const std::string& kept = diag_state.input_directory;
  if (diag_state.input_directory_fd < 0 || kept.size() != dir_size ||
      std::memcmp(kept.data(), name, dir_size) != 0) {
    input_directory_release();
    std::string dir(name, dir_size);
    int fd = open_flushing(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {AT_FDCWD, name};
    diag_state.input_directory = std::move(dir);
    diag_state.input_directory_fd = fd;
  }
  return {diag_state.input_directory_fd, name + dir_size};
}

// When the kept directory holds the last free descriptor, the file is
// opened by its whole name instead.
int open_at_place(const char* name, InputPlace* at, int flags) {
  int fd = open_flushing(at->dir, at->rest, flags);
  if (fd < 0 && errno == EMFILE && at->dir != AT_FDCWD) {
    input_directory_release();
    *at = {AT_FDCWD, name};
    fd = ::openat(at->dir, at->rest, flags);
  }
  return fd;
}

// The status is taken before the open so that a device is never opened.
// Opening one is not a neutral act, even without waiting (O_NONBLOCK) and
// without becoming the controlling terminal (O_NOCTTY): the driver's open
// runs.  A serial port raises its modem lines, which resets a board on a
// USB-serial bridge (the MSP430 boot loader is entered that way), and drops
// them again at the close; a rewinding tape rewinds at the close; a
// watchdog device is armed; a node without a driver loaded makes the kernel
// load one.  A mistyped or globbed input name must cost none of that, so
// the name's status decides before anything is opened.
//
// The name may lead elsewhere by the time of the open.  Unless `verify_all`
// is false, what was opened is asked for its status too (fstat) and refused
// unless it is a regular file or a pipe; the file store passes false for a
// regular file and checks what it reads instead (input/lkfile.cpp).
int open_input(const char* name, size_t length, struct stat* opened, bool keep_directory, bool verify_all,
               bool* checked) {
  struct stat own;
  struct stat& st = opened ? *opened : own;
  InputPlace at = input_place(name, length, keep_directory);
  if (::fstatat(at.dir, at.rest, &st, 0) != 0) return -1;
  int fd = -1;
  if (S_ISFIFO(st.st_mode)) {
    // A pipe ends when its writer closes it, and each input is read once,
    // so "<(generate)" works: it is opened once, the ordinary way, waiting
    // for its writer as any reader of a pipe does.  (Opened without
    // waiting, it would read as empty before the writer came; opened and
    // closed again, it could lose a writer that had already come.)
    fd = open_at_place(name, &at, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) {
      if (checked) *checked = true;
      return fd;
    }
  } else if (S_ISREG(st.st_mode)) {
    // O_NONBLOCK and O_NOCTTY: should the name have become a FIFO or a
    // device since, the open must not wait for it nor take it as the
    // terminal.  The flag stays on the regular file (see lkdiag.h).
    fd = open_at_place(name, &at, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!verify_all) {
      if (checked) *checked = false;
      return fd;
    }
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (checked) *checked = true;
      return fd;
    }
  }
  if (fd >= 0) ::close(fd);
  errno = EINVAL;
  return -1;
}
}  // namespace

int open_input_fd(const std::string& name, struct stat* opened) {
  return open_input(name.c_str(), name.size(), opened, true, true, nullptr);
}

int open_input_fd_seen(const char* name, size_t length, struct stat* seen, bool* checked) {
  return open_input(name, length, seen, true, false, checked);
}

void input_fd_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {
// Closes the descriptors first .. first + count - 1, all of them the file
// store's.
void close_run(int first, int count) {
#if defined(SYS_close_range)
  if (count > 1 && !diag_state.no_close_range) {
    const unsigned from = static_cast<unsigned>(first), to = static_cast<unsigned>(first + count - 1);
    if (::syscall(SYS_close_range, from, to, 0u) == 0) return;
    // Only a kernel without the call (before 5.9) or a filter that
    // forbids it refuses it; the descriptors are still open then.
    diag_state.no_close_range = true;
  }
#endif
  for (int fd = first; fd < first + count; ++fd) ::close(fd);
}

// The most descriptors held back at once: a sixteenth of the soft limit,
// so that the rest of the program never misses them, and no more than 64,
// past which a longer run saves nothing measurable.
int closing_bound() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t bound = limit.rlim_cur == RLIM_INFINITY ? 64 : limit.rlim_cur / 16;
  return static_cast<int>(std::min<rlim_t>(bound, 64));
}
}  // namespace

// Closing a file the kernel has read for us costs as much as a third of
// the read itself, and most of that is the entry into the kernel: a link
// of 2,000 small modules spends a fifth of its system time on the closes
// alone.  The store reads one file after the other and is done with each
// at once, so while it reads, the descriptors it opened come out of the
// kernel as consecutive numbers (the lowest free one each time); holding
// their closes back and giving a whole run to close_range() at once costs
// one entry for up to 64 of them.  The runs are closed when the next
// descriptor does not follow the last (something else freed a number
// below it; a few gaps of numbers held by others are stepped over, each
// a run of its own), when they are full, when any open could miss the
// descriptors held (every open of this unit flushes first, or retries after
// a flush when the limit is met), and when the reading ends
// (input_directory_release, which every reader calls, and every reset).
// Nothing else sees the held descriptors: they are the store's own, marked
// close-on-exec, and a closed file and a file not yet closed read alike.
void input_fd_close_slow(int fd) {
  DiagState& d = diag_state;
  if (fd < 0) return;
  if (d.closing_held > 0 && d.closing_held < d.closing_max) {
    const DiagState::FdRun& last = d.closing[d.closing_runs - 1];
    // A number taken by someone else lies between (an inherited
    // descriptor, say): the next run starts behind it.
    if (fd > last.first + last.count && d.closing_runs < DiagState::CLOSING_RUNS) {
      d.closing[d.closing_runs++] = {fd, 1};
      d.closing_held++;
      return;
    }
  }
  input_fd_flush();
  if (d.closing_max < 0) d.closing_max = closing_bound();
  if (d.closing_max < 2) {
    ::close(fd);
    return;
  }
  d.closing[0] = {fd, 1};
  d.closing_runs = 1;
  d.closing_held = 1;
}

void input_fd_flush() {
  DiagState& d = diag_state;
  if (d.closing_held == 0) return;
  const int runs = d.closing_runs;
  DiagState::FdRun closing[DiagState::CLOSING_RUNS];
  std::copy(d.closing, d.closing + runs, closing);
  d.closing_runs = 0;
  d.closing_held = 0;
  for (int r = 0; r < runs; ++r) close_run(closing[r].first, closing[r].count);
}

void input_directory_release() {
  input_fd_flush();
  if (diag_state.input_directory_fd >= 0) ::close(diag_state.input_directory_fd);
  diag_state.input_directory_fd = -1;
  diag_state.input_directory.clear();
}

FILE* open_input_file(const std::string& name) {
  // Read through a stream, which does not expect EAGAIN: the descriptor
  // blocks.  No directory is kept for the few files opened this way.
  input_fd_flush();
  int fd = open_input(name.c_str(), name.size(), nullptr, false, true, nullptr);
  if (fd < 0) return nullptr;
  input_fd_blocking(fd);
  FILE* f = ::fdopen(fd, "r");
  if (!f) ::close(fd);
  return f;
}

FILE* create_output_file(const std::string& name, const char* mode) {
  // fopen() would create the file with mode 0666 before the umask.
  input_fd_flush();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

namespace {
// A path name as its elements: the root, the names in between and whether
// it ends in a separator (the empty last element of "a/b/").
struct PathParts {
  bool root = false;
  std::vector<std::string> names;
  bool trailing = false;
};

// The elements as std::filesystem::path iterates them: "/" for a leading
// run of separators, then each name, then "" when the name ends in
// separators.
std::vector<std::string> path_elements(const std::string& name) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!name.empty() && name[0] == '/') {
    out.emplace_back("/");
    while (i < name.size() && name[i] == '/') ++i;
  }
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    out.emplace_back(name, i, j - i);
    while (j < name.size() && name[j] == '/') ++j;
    if (j == name.size() && name.back() == '/') out.emplace_back();
    i = j;
  }
  return out;
}

bool has_filename(const PathParts& p) { return !p.names.empty() && !p.trailing; }

std::string path_string(const PathParts& p) {
  std::string s = p.root ? "/" : "";
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (i > 0) s += '/';
    s += p.names[i];
  }
  if (p.trailing && !p.names.empty()) s += '/';
  return s;
}

// `a / b` of std::filesystem, on strings: an absolute b replaces a; else a
// separator goes between unless a is empty or ends in one.
std::string path_append(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// The status of a name: 1 exists, 0 does not (ENOENT, ENOTDIR), -1 unknown.
int path_status(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool real_path(const std::string& name, std::string* out) {
  char* r = ::realpath(name.c_str(), nullptr);
  if (!r) return false;
  *out = r;
  std::free(r);
  return true;
}
}  // namespace

std::string path_lexically_normal(const std::string& name) {
  // A name of nothing but separators is its root alone, kept as written.
  if (name.find_first_not_of('/') == std::string::npos) return name;
  PathParts ret;
  for (const std::string& e : path_elements(name)) {
    if (e == "/") {
      ret = PathParts{};
      ret.root = true;
    } else if (e == "..") {
      if (has_filename(ret)) {
        // "a/b" + ".." -> "a/"; "../.." stays.
        if (ret.names.back() != "..") {
          ret.names.pop_back();
          ret.trailing = !ret.names.empty();
        } else {
          ret.names.push_back(e);
        }
      } else if (ret.names.empty()) {
        // ".." right behind the root goes; at the start it stays.
        if (!ret.root) ret.names.push_back(e);
      } else if (ret.names.back() != "..") {
        // "a/b/" + ".." -> "a/"
        ret.names.pop_back();
        ret.trailing = !ret.names.empty();
      } else {
        ret.names.push_back(e);
        ret.trailing = false;
      }
    } else if (e == "." || e.empty()) {
      if (has_filename(ret)) ret.trailing = true;
    } else {
      ret.names.push_back(e);
      ret.trailing = false;
    }
  }
  // A last ".." loses its separator; nothing at all is ".".
  if (ret.trailing && !ret.names.empty() && ret.names.back() == "..") ret.trailing = false;
  std::string out = path_string(ret);
  return out.empty() ? "." : out;
}

std::string path_weakly_canonical(const std::string& name) {
  std::string out;
  switch (path_status(name)) {
    case 1: return real_path(name, &out) ? out : std::string();
    case -1: return std::string();
  }
  const std::vector<std::string> elements = path_elements(name);
  std::string result;
  size_t i = 0;
  for (; i < elements.size(); ++i) {
    std::string longer = path_append(result, elements[i]);
    int st = path_status(longer);
    if (st < 0) return std::string();
    if (st == 0) break;
    result = std::move(longer);
  }
  if (!result.empty() && !real_path(result, &result)) return std::string();
  for (; i < elements.size(); ++i) result = path_append(result, elements[i]);
  return path_lexically_normal(result);
}

bool path_is_directory(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

