// Whole-file reads (see lkfile.h).
#include "input/lkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/lkdiag.h"

namespace {

// No object file or archive for a 64 KiB target comes near this; a pipe
// whose writer never stops (or a file that keeps growing) is cut off here
// instead of being read until memory runs out.
constexpr size_t INPUT_SIZE_MAX = size_t{256} << 20;

}  // namespace

bool file_text_read(const std::string& path, FileText* text) {
  *text = FileText{};
  // Regular files and pipes only (base/lkdiag): /dev/zero would be read
  // until memory runs out.
  struct stat st {};
  int fd = open_input_fd(path, &st);
  if (fd < 0) return false;
  // The size is a first guess only: a pipe has none, and a file may grow
  // while it is read.  The text is whatever the reads give until the end.
  size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
  std::unique_ptr<char[]> bytes(new char[capacity + 1]);
  size_t size = 0;
  bool made_blocking = false;
  for (;;) {
    if (size == capacity) {
      size_t bigger = capacity * 2;
      std::unique_ptr<char[]> grown(new char[bigger + 1]);
      std::memcpy(grown.get(), bytes.get(), size);
      bytes = std::move(grown);
      capacity = bigger;
    }
    ssize_t n = ::read(fd, bytes.get() + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !made_blocking) {
      input_fd_blocking(fd);  // a regular file left non-blocking by the open
      made_blocking = true;
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (size > INPUT_SIZE_MAX) {
      ::close(fd);
      std::optional<std::string> previous = set_message_file(nullptr);
      link_error("input file '%s' is larger than %zu MiB", path.c_str(), INPUT_SIZE_MAX >> 20);
      set_message_file(previous ? previous->c_str() : nullptr);
      return false;
    }
    // A regular file read to its known size is complete without another
    // read that would only report the end.
    if (S_ISREG(st.st_mode) && size == static_cast<size_t>(st.st_size) && size > 0) break;
  }
  ::close(fd);
  text->bytes = std::move(bytes);
  text->size = size;
  text->loaded = true;
  return true;
}

void file_text_assign(FileText* text, const std::string& bytes) {
  *text = FileText{};
  text->bytes.reset(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(text->bytes.get(), bytes.data(), bytes.size());
  text->size = bytes.size();
  text->loaded = true;
}

FileStoreState file_store_state;

void file_store_reset() { file_store_state = FileStoreState{}; }

FileText* file_store_find(const InputFile* file) {
  auto it = file_store_state.texts.find(file);
  return it == file_store_state.texts.end() ? nullptr : &it->second;
}

FileText* file_store_read(const InputFile* file, const std::string& path) {
  FileText text;
  if (!file_text_read(path, &text)) return nullptr;
  FileText& kept = file_store_state.texts[file];
  kept = std::move(text);
  return &kept;
}

FileText* file_store_put(const InputFile* file, const std::string& bytes) {
  FileText& kept = file_store_state.texts[file];
  file_text_assign(&kept, bytes);
  return &kept;
}

void file_store_drop(const InputFile* file) { file_store_state.texts.erase(file); }
