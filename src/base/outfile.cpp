// Output files written whole or not at all; see outfile.h for the rules.
#include "base/outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/lkdiag.h"

OutfileState outfile_state;

namespace {

// The temporary's name: hidden, in the directory of the final name, so that
// the rename never crosses a file system and a listing of the directory
// does not show it.
std::string temp_template(const std::string& name) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  return dir + ".norvel-XXXXXX";
}

// Nothing in the linker sets the umask, so one reading serves the run.
mode_t current_umask() {
  if (outfile_state.umask < 0) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    outfile_state.umask = static_cast<int>(mask);
  }
  return static_cast<mode_t>(outfile_state.umask);
}

OutputFile* find_open(FILE* stream) {
  for (auto& f : outfile_state.files)
    if (f->state == OutputFile::WRITING && f->stream == stream) return f.get();
  return nullptr;
}

void remove_entry(OutputFile* file) {
  auto& files = outfile_state.files;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::unique_ptr<OutputFile>& f) { return f.get() == file; }),
              files.end());
}

// Removes the temporary and forgets the file.
void abandon(OutputFile* file) {
  if (file->state == OutputFile::WRITING && file->stream) std::fclose(file->stream);
  file->stream = nullptr;
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
  if (file->state != OutputFile::DONE) {
    ::unlink(file->temp.c_str());
    diag_forget_file(file->temp);
  }
  remove_entry(file);
}

bool fail(std::string* reason, int err) {
  if (reason) *reason = std::strerror(err);
  return false;
}

// The stream: what stdio and the block writers hand over goes straight into
// the temporary, which no one sees before the rename.  The bytes were once
// collected in memory for one write() at the close; but every page of such
// a buffer is a fresh page of the process (a fault, zeroed and charged: some
// 2 us each here), and a write() of a block from the writer's own buffer
// costs less than that, with no copy of the whole text either.  The first
// failure is kept and shows at the close; nothing is written after it.
// A failure answers 0, never -1: stdio takes a cookie's answer as a count,
// and a negative one made fwrite() copy past its buffer (a file-size limit
// crashed the COFF write whenever the heap lay the wrong way).
ssize_t stage_bytes(void* cookie, const char* data, size_t n) {
  OutputFile* file = static_cast<OutputFile*>(cookie);
  if (n == 0) return 0;
  if (file->stage_error != 0) {
    errno = file->stage_error;
    return 0;
  }
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(file->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      file->stage_error = w < 0 ? errno : EIO;
      errno = file->stage_error;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  file->size += n;
  return static_cast<ssize_t>(n);
}

FILE* open_stage(OutputFile* file) {
  cookie_io_functions_t io{};
  io.write = stage_bytes;
  return fopencookie(file, "w", io);
}

// The temporary is complete: fdatasync() so that the rename never shows a
// name whose data is not on the disk yet, and close(), which is where some
// file systems report a failed write.  fdatasync() makes the bytes and what
// it takes to read them back (the size, the blocks) durable, which is all
// the rename relies on; fsync() would also write the time stamps out, for a
// tenth more of the file's cost.
bool finish_temporary(OutputFile* file, std::string* reason) {
  int err = 0;
  if (::fdatasync(file->fd) != 0 && errno != EINVAL) err = errno;
  if (::close(file->fd) != 0 && err == 0 && errno != EINTR) err = errno;
  file->fd = -1;
  return err == 0 ? true : fail(reason, err);
}

bool rename_into_place(OutputFile* file, std::string* reason) {
  if (::rename(file->temp.c_str(), file->name.c_str()) != 0) return fail(reason, errno);
  diag_forget_file(file->temp);
  file->state = OutputFile::DONE;
  return true;
}

[[noreturn]] void report_and_exit(const char* verb, const std::string& name, const std::string& reason) {
  set_message_file(nullptr);
  if (reason.empty())
    link_error("cannot %s '%s'", verb, name.c_str());
  else
    link_error("cannot %s '%s': %s", verb, name.c_str(), reason.c_str());
  link_exit(1);
}

}  // namespace

void outfile_reset() {
  while (!outfile_state.files.empty()) abandon(outfile_state.files.back().get());
  outfile_state = OutfileState{};
}

FILE* outfile_try_create(const std::string& name, OutputKind kind, std::string* reason) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fail(reason, EISDIR);
    return nullptr;
  }
  auto file = std::make_unique<OutputFile>();
  file->name = name;
  file->kind = kind;
  file->temp = temp_template(name);
  file->fd = diag_create_temp_file(file->temp);
  if (file->fd < 0) {
    fail(reason, errno);
    return nullptr;
  }
  // mkstemp() makes the file 0600; an output gets what a file created the
  // ordinary way would get, but never write permission for others.
  int err = 0;
  if (::fchmod(file->fd, 0644 & ~current_umask()) != 0) err = errno;
  if (err == 0) {
    file->stream = open_stage(file.get());
    if (!file->stream) err = errno;
  }
  if (err != 0) {
    ::close(file->fd);
    ::unlink(file->temp.c_str());
    diag_forget_file(file->temp);
    fail(reason, err);
    return nullptr;
  }
  FILE* stream = file->stream;
  outfile_state.files.push_back(std::move(file));
  return stream;
}

FILE* outfile_create(const std::string& name, OutputKind kind) {
  std::string reason;
  FILE* f = outfile_try_create(name, kind, &reason);
  if (!f) report_and_exit("create", name, "");
  return f;
}

FILE* outfile_create_with_ext(const std::string& base, const char* ext, OutputKind kind) {
  std::string name = base + "." + ext;
  if (name.size() > DIAG_FILE_NAME_MAX) {
    set_message_file(nullptr);
    link_error("cannot create '%s': file name longer than %zu characters", name.c_str(),
               DIAG_FILE_NAME_MAX);
    link_exit(1);
  }
  return outfile_create(name, kind);
}

void outfile_write(FILE* stream, const void* data, size_t size) {
  OutputFile* file = find_open(stream);
  if (!file) {
    std::fwrite(data, 1, size, stream);
    return;
  }
  // What stdio holds goes first; a failure of either is noted for the close.
  if (std::fflush(stream) == 0) stage_bytes(file, static_cast<const char*>(data), size);
}

void outfile_reserve(FILE*, size_t) {}

bool outfile_try_close(FILE* stream, std::string* reason) {
  if (!stream) return true;
  OutputFile* file = find_open(stream);
  if (!file) {
    if (std::fclose(stream) == 0) return true;
    return fail(reason, errno);
  }
  bool ok = std::fclose(stream) == 0 && file->stage_error == 0;
  int err = file->stage_error ? file->stage_error : errno;
  file->stream = nullptr;
  file->state = OutputFile::STAGED;
  if (!ok) {
    fail(reason, err);
  } else {
    ok = finish_temporary(file, reason);
    if (ok && file->kind == OUTPUT_DIAGNOSTIC) {
      DiagSignalHold hold;
      ok = rename_into_place(file, reason);
    }
  }
  if (!ok) {
    abandon(file);
    return false;
  }
  if (file->kind == OUTPUT_DIAGNOSTIC) remove_entry(file);
  return true;
}

void outfile_close(FILE* stream) {
  if (!stream) return;
  OutputFile* file = find_open(stream);
  std::string name = file ? file->name : std::string();
  std::string reason;
  if (!outfile_try_close(stream, &reason)) report_and_exit("write", name, reason);
}

void outfile_close_counted(FILE* stream) {
  if (!stream) return;
  OutputFile* file = find_open(stream);
  std::string name = file ? file->name : std::string();
  std::string reason;
  if (outfile_try_close(stream, &reason)) return;
  std::optional<std::string> previous = set_message_file(nullptr);
  link_error("cannot write '%s': %s", name.c_str(), reason.c_str());
  set_message_file(previous ? previous->c_str() : nullptr);
}

void outfile_drop(FILE* stream) {
  if (!stream) return;
  if (OutputFile* file = find_open(stream))
    abandon(file);
  else
    std::fclose(stream);
}

bool outfile_try_commit(std::string* failed_name, std::string* reason) {
  // Every product has been closed by its writer: one still open would be
  // committed short, and closing it here would leave the writer holding a
  // closed stream.
  for (const auto& f : outfile_state.files)
    LK_CHECK(f->state != OutputFile::WRITING || f->kind != OUTPUT_PRODUCT, "outfile");
  // One hold for the whole set: the renames, and the clean-up list
  // shortened after each, under one mask.
  DiagSignalHold hold;
  for (auto& f : outfile_state.files) {
    if (f->state != OutputFile::STAGED) continue;
    if (!rename_into_place(f.get(), reason)) {
      if (failed_name) *failed_name = f->name;
      return false;
    }
  }
  outfile_state.files.erase(
      std::remove_if(outfile_state.files.begin(), outfile_state.files.end(),
                     [](const std::unique_ptr<OutputFile>& f) { return f->state == OutputFile::DONE; }),
      outfile_state.files.end());
  return true;
}

void outfile_commit() {
  std::string name, reason;
  if (!outfile_try_commit(&name, &reason)) report_and_exit("write", name, reason);
}
