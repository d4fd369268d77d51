// Whole-file reads (see lkfile.h).
#include "input/lkfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "base/lkdiag.h"

namespace {

// No object file or archive for a 64 KiB target comes near this; a pipe
// whose writer never stops (or a file that keeps growing) is cut off here
// instead of being read until memory runs out.
constexpr size_t INPUT_SIZE_MAX = size_t{256} << 20;

// Files up to this size share blocks of BLOCK_SIZE bytes.
constexpr size_t SHARED_TEXT_MAX = 4096;
constexpr size_t BLOCK_SIZE = 64 * 1024;

// Room for `size` bytes from the store's shared blocks.  A block the system
// cannot give fails like any other allocation.
char* shared_room(size_t size) {
  FileStoreState& s = file_store_state;
  if (size > s.block_left) {
    s.blocks.reserve(s.blocks.size() + 1);
    void* mem = ::mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    s.blocks.emplace_back().bytes.reset(static_cast<char*>(mem));
    s.block_free = s.blocks.back().bytes.get();
    s.block_left = BLOCK_SIZE;
  }
  char* p = s.block_free;
  s.block_free += size;
  s.block_left -= size;
  return p;
}

// file_text_read, with the bytes of a small file from the shared blocks
// when `share` is set (the store's texts only).
bool read_text(const std::string& path, FileText* text, bool share) {
  *text = FileText{};
  // Regular files and pipes only (base/lkdiag): /dev/zero would be read
  // until memory runs out.
  struct stat st {};
  int fd = open_input_fd(path, &st);
  if (fd < 0) return false;
  // The size is a first guess only: a pipe has none, and a file may grow
  // while it is read.  The text is whatever the reads give until the end.
  size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
  // Under AddressSanitizer every text is a block of its own, as every
  // record is (base/lkdiag.h), so that a read past one is caught.
  share = share && !DIAG_RECORD_OWN_BLOCKS && capacity + 1 <= SHARED_TEXT_MAX;
  std::unique_ptr<char[], FileTextFree> bytes(share ? shared_room(capacity + 1) : new char[capacity + 1],
                                              FileTextFree{share});
  uint32_t block = share ? static_cast<uint32_t>(file_store_state.blocks.size() - 1) : FileText::NO_BLOCK;
  size_t size = 0;
  bool made_blocking = false;
  for (;;) {
    if (size == capacity) {
      size_t bigger = capacity * 2;
      // A file that grew past its size: a block of its own (the shared room
      // it had is not given back).
      std::unique_ptr<char[], FileTextFree> grown(new char[bigger + 1]);
      std::memcpy(grown.get(), bytes.get(), size);
      bytes = std::move(grown);
      block = FileText::NO_BLOCK;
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
  text->block = block;
  return true;
}

}  // namespace

void TextBlockUnmap::operator()(char* p) const { ::munmap(p, BLOCK_SIZE); }

bool file_text_read(const std::string& path, FileText* text) { return read_text(path, text, false); }

void file_text_assign(FileText* text, const std::string& bytes) {
  *text = FileText{};
  text->bytes.reset(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(text->bytes.get(), bytes.data(), bytes.size());
  text->size = bytes.size();
  text->loaded = true;
}

FileStoreState file_store_state;

void file_store_reset() { file_store_state = FileStoreState{}; }

namespace {

// The index from a file of the list to its text: a flat array with linear
// probing, doubled at half load, in place of a std::unordered_map, whose
// node per file and division per lookup showed in links of thousands of
// modules (every file is entered once and looked up once per pass).  The
// address of the InputFile record is the key; nothing leaves the index, a
// text given back only loses its pointer.
//
// The slot is the address itself, without mixing: the records of the file
// list are made one after the other, and the passes ask for them in that
// order, so the lookups walk the array forwards instead of missing the
// cache at every file.  No two records share sixteen bytes.
size_t slot_of(const InputFile* file, size_t mask) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(file) >> 4) & mask;
}

FileStoreSlot* find_slot(const InputFile* file) {
  std::vector<FileStoreSlot>& index = file_store_state.index;
  if (index.empty()) return nullptr;
  const size_t mask = index.size() - 1;
  for (size_t i = slot_of(file, mask);; i = (i + 1) & mask) {
    if (index[i].file == file) return &index[i];
    if (!index[i].file) return nullptr;
  }
}

FileStoreSlot* insert_slot(const InputFile* file) {
  FileStoreState& s = file_store_state;
  if (FileStoreSlot* slot = find_slot(file)) return slot;
  if (2 * (s.used + 1) > s.index.size()) {
    std::vector<FileStoreSlot> old = std::move(s.index);
    s.index.assign(std::max<size_t>(64, 2 * old.size()), FileStoreSlot{});
    const size_t mask = s.index.size() - 1;
    for (const FileStoreSlot& o : old) {
      if (!o.file) continue;
      size_t i = slot_of(o.file, mask);
      while (s.index[i].file) i = (i + 1) & mask;
      s.index[i] = o;
    }
  }
  const size_t mask = s.index.size() - 1;
  size_t i = slot_of(file, mask);
  while (s.index[i].file) i = (i + 1) & mask;
  s.index[i].file = file;
  s.used++;
  return &s.index[i];
}

// The kept text of `file`, made empty, to be filled by the caller.
FileText* text_for(const InputFile* file) {
  FileStoreSlot* slot = insert_slot(file);
  if (!slot->text) slot->text = &file_store_state.texts.emplace_back();
  return slot->text;
}

}  // namespace

FileText* file_store_find(const InputFile* file) {
  FileStoreSlot* slot = find_slot(file);
  return slot ? slot->text : nullptr;
}

FileText* file_store_read(const InputFile* file, const std::string& path) {
  FileText text;
  if (!read_text(path, &text, true)) return nullptr;
  FileText* kept = text_for(file);
  *kept = std::move(text);
  if (kept->block != FileText::NO_BLOCK) file_store_state.blocks[kept->block].texts.push_back(kept);
  file_store_state.bytes_read += kept->size;
  return kept;
}

FileText* file_store_put(const InputFile* file, const std::string& bytes) {
  FileText* kept = text_for(file);
  file_text_assign(kept, bytes);
  file_store_state.bytes_read += kept->size;
  return kept;
}

namespace {

// Squeezes the texts that still lie in block `b` (see file_store_squeeze).
void squeeze_block(uint32_t b, TextSqueeze squeeze) {
  FileStoreState& s = file_store_state;
  char* const block = s.blocks[b].bytes.get();
  const uintptr_t block_start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t block_end = block_start + BLOCK_SIZE;
  std::vector<FileText*> texts;
  for (FileText* t : s.blocks[b].texts) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(t->bytes.get());
    if (t->block == b && at >= block_start && at < block_end) texts.push_back(t);
  }
  std::sort(texts.begin(), texts.end(), [](const FileText* x, const FileText* y) {
    return std::less<const char*>()(x->bytes.get(), y->bytes.get());
  });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // Each text moves down to the end of the one before; the room it takes
  // never reaches beyond its old place.
  char* cursor = block;
  for (FileText* t : texts) {
    const size_t used = squeeze(t);  // the bytes that stay, from the start
    const size_t size = std::min(used, t->size);
    char* from = t->bytes.release();
    if (cursor != from) std::memmove(cursor, from, used);
    t->bytes.reset(cursor);
    t->cut_end = t->cut_end >= t->size ? size : t->cut_end;
    t->size = size;
    cursor += size + 1;
  }
  s.blocks[b].texts = std::move(texts);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t free_from = (reinterpret_cast<uintptr_t>(cursor) + page - 1) & ~(page - 1);
  if (free_from < block_end) ::madvise(reinterpret_cast<void*>(free_from), block_end - free_from, MADV_DONTNEED);
  // The freed pages are not cut again.
  if (b + 1 == s.blocks.size()) {
    s.block_free = nullptr;
    s.block_left = 0;
  }
}

}  // namespace

void file_store_squeeze(TextSqueeze squeeze) {
  FileStoreState& s = file_store_state;
  for (uint32_t b = 0; b < s.blocks.size(); ++b)
    if (s.blocks[b].walked != s.blocks[b].texts.size() || s.blocks[b].texts.empty()) squeeze_block(b, squeeze);
  s.block_free = nullptr;
  s.block_left = 0;
}

void file_store_walked(const InputFile* file, TextSqueeze squeeze) {
  FileText* t = file_store_find(file);
  if (!t || t->block == FileText::NO_BLOCK || t->cut_end < t->size) return;
  TextBlock& block = file_store_state.blocks[t->block];
  if (++block.walked == block.texts.size()) squeeze_block(t->block, squeeze);
}

void file_store_drop(const InputFile* file) {
  if (FileStoreSlot* slot = find_slot(file)) {
    if (slot->text) *slot->text = FileText{};  // its bytes go now
    slot->text = nullptr;
  }
}
