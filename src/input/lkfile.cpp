// Whole-file reads (see lkfile.h).
//
// The read of a regular file trusts the status its name had before the
// open (base/lkdiag.cpp) only as far as what it reads bears it out.  It
// asks for one byte more than that size, by position (pread): a pipe, a
// terminal or another device that streams refuses a read by position
// (ESPIPE) and a directory refuses any read (EISDIR), both without giving up
// a byte, so that neither can pass for the file should it have taken the
// name's place between the status and the open; a device that never ends
// (/dev/zero) gives the byte more.  Only a read of exactly the announced
// size, which for a regular file is one that has met the end, is taken
// without asking the descriptor (fstat).  Every other outcome has the
// descriptor asked, and anything but a regular file refused, as an open
// that asked at once would have.  What gets through unasked is what a name
// replaced by another regular file of the same size gets through anyway:
// the bytes that the name led to when it was opened, no more and no less.
// (Only a device that can be read by position and ends at exactly that size
// could be read so: one that someone put in the name's place, in the
// microseconds between the status and the open, to hand over bytes of their
// choosing, which a regular file of their making would hand over as well.)
//
// The status before the open stays, though it is a second lookup of the
// name (without it, a link of 2,000 modules took some 4% less cpu): see
// open_input in base/lkdiag.cpp for what opening a device can do.
#include "input/lkfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "base/lkdiag.h"
#include "util/pages.h"

namespace {

// No object file or archive for a 64 KiB target comes near this; a pipe
// whose writer never stops (or a file that keeps growing) is cut off here
// instead of being read until memory runs out.
constexpr size_t INPUT_SIZE_MAX = size_t{256} << 20;

// Files up to this size share blocks of BLOCK_SIZE bytes.
constexpr size_t SHARED_TEXT_MAX = 4096;
constexpr size_t BLOCK_SIZE = 64 * 1024;

// Makes present the pages of the last block that the texts to come will
// take, from the end of those made present so far: the read into a text
// is the kernel's copy, which faults a fresh page in one at a time, at
// more than twice the cost of a page that one call made present.  How
// much is coming is a guess, the files that the store was told of
// (file_store_reserve) times the room just cut, so that a link of a few
// files makes present the page or two it uses, and one of thousands its
// whole blocks, one call for each.
void ready_pages(const char* block, size_t room) {
  FileStoreState& s = file_store_state;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(s.block_ready);
  const uintptr_t end = reinterpret_cast<uintptr_t>(block) + BLOCK_SIZE;
  const uintptr_t cut = reinterpret_cast<uintptr_t>(s.block_free);
  const size_t ahead = room * (s.to_come + 1);
  uintptr_t to = std::max(cut, cut - room + std::min<size_t>(ahead, BLOCK_SIZE));
  to = std::min(end, (to + page - 1) & ~(page - 1));
  populate_pages(s.block_ready, to - from);
  s.block_ready = reinterpret_cast<char*>(to);
}

// Room for `size` bytes from the store's shared blocks.  A block the system
// cannot give fails like any other allocation.
char* shared_room(size_t size) {
  FileStoreState& s = file_store_state;
  if (size > s.block_left) {
    s.blocks.reserve(s.blocks.size() + 1);
    void* mem = ::mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    TextBlock& block = s.blocks.emplace_back();
    block.bytes.reset(static_cast<char*>(mem));
    block.first_text = static_cast<uint32_t>(s.texts.size());
    s.block_free = block.bytes.get();
    s.block_ready = s.block_free;
    s.block_left = BLOCK_SIZE;
  }
  char* p = s.block_free;
  s.block_free += size;
  s.block_left -= size;
  if (s.block_free > s.block_ready) ready_pages(s.blocks.back().bytes.get(), size);
  return p;
}

// Reports an input beyond INPUT_SIZE_MAX; the message names the file, not a
// line of the file being read.
void report_too_large(const char* path) {
  std::optional<std::string> previous = set_message_file(nullptr);
  link_error("input file '%s' is larger than %zu MiB", path, INPUT_SIZE_MAX >> 20);
  set_message_file(previous ? previous->c_str() : nullptr);
}

// What read_text read: the bytes (size + 1 of them, a block of their own
// unless `block` names the shared block they lie in).
struct ReadBytes {
  char* bytes;
  uint32_t size;
  uint32_t block;
};

// Reads `path` whole into *out, the bytes of a small file from the shared
// blocks.  False when it cannot be opened, is no regular file or pipe, or a
// read fails; nothing is kept then.
bool read_text(const char* path, size_t length, ReadBytes* out) {
  // Regular files and pipes only (base/lkdiag): /dev/zero would be read
  // until memory runs out.
  struct stat st;  // filled by the open
  bool checked = false;
  const int fd = open_input_fd_seen(path, length, &st, &checked);
  if (fd < 0) return false;
  // Closed on every way out, a failed allocation's included; with the
  // descriptors of the files read before and after it (base/lkdiag.cpp).
  struct Closer {
    int fd;
    ~Closer() { input_fd_close(fd); }
  } closer{fd};
  const bool regular = S_ISREG(st.st_mode);
  // The size is a first guess only: a pipe has none, and a file may grow
  // while it is read.  The text is whatever the reads give until the end.
  size_t announced = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (announced > INPUT_SIZE_MAX) {
    report_too_large(path);
    return false;
  }
  // One byte more than the size: the spare byte of the text, and the read
  // that meets the end of the file in the same call.
  size_t room = (announced > 0 ? announced : 4096) + 1;
  // Under AddressSanitizer every text is a block of its own, as every
  // record is (base/lkdiag.h), so that a read past one is caught.
  const bool share = !DIAG_RECORD_OWN_BLOCKS && room <= SHARED_TEXT_MAX;
  std::unique_ptr<char[]> own(share ? nullptr : new char[room]);
  char* bytes = share ? shared_room(room) : own.get();
  uint32_t block = share ? static_cast<uint32_t>(file_store_state.blocks.size() - 1) : FileText::NO_BLOCK;
  size_t size = 0;
  // Past the room: a file that grew, or a pipe.  A block of its own (the
  // shared room it had is not given back).
  auto grow = [&](size_t bigger) {
    std::unique_ptr<char[]> grown(new char[bigger]);
    std::memcpy(grown.get(), bytes, size);
    own = std::move(grown);
    bytes = own.get();
    block = FileText::NO_BLOCK;
    room = bigger;
  };
  bool made_blocking = false;
  for (;;) {
    if (size == room) grow(room * 2);
    // By position for a regular file (see the essay above); a pipe in order.
    ssize_t n = regular ? ::pread(fd, bytes + size, room - size, static_cast<off_t>(size))
                        : ::read(fd, bytes + size, room - size);
    if (!checked) {
      if (n > 0 && static_cast<size_t>(n) == announced) {
        size = announced;
        break;
      }
      // What was opened answers for itself.
      const int read_errno = errno;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
      }
      checked = true;
      announced = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
      errno = read_errno;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !made_blocking) {
      input_fd_blocking(fd);  // a regular file left non-blocking by the open
      made_blocking = true;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (size > INPUT_SIZE_MAX) {
      report_too_large(path);
      return false;
    }
    // A regular file read to its known size is complete without another
    // read that would only report the end.
    if (regular && size == announced) break;
  }
  if (size == room) grow(room + 1);  // the spare byte
  own.release();  // the text owns it now (unless shared)
  *out = {bytes, static_cast<uint32_t>(size), block};
  return true;
}

}  // namespace

FileText::FileText(FileText&& o) noexcept { *this = std::move(o); }

FileText& FileText::operator=(FileText&& o) noexcept {
  if (this == &o) return *this;
  if (block == NO_BLOCK) delete[] bytes.get();
  bytes = o.bytes;
  file = o.file;
  size = o.size;
  block = o.block;
  cut_end = o.cut_end;
  kept_begin = o.kept_begin;
  kept_end = o.kept_end;
  line_count = o.line_count;
  loaded = o.loaded;
  kept_complete = o.kept_complete;
  o.bytes.reset(nullptr);
  o.block = NO_BLOCK;
  return *this;
}

FileText::~FileText() {
  if (block == NO_BLOCK) delete[] bytes.get();
}

void TextBlockUnmap::operator()(char* p) const { ::munmap(p, BLOCK_SIZE); }

FileStoreState file_store_state;

void file_store_reset() { file_store_state = FileStoreState{}; }

namespace {

// The index from a file of the list to its text: a flat array with linear
// probing, doubled at half load, in place of a std::unordered_map, whose
// node per file and division per lookup showed in links of thousands of
// modules (every file is entered once and looked up once per pass).  The
// address of the InputFile record is the key, kept in the text itself; a
// slot holds the text's place in the store, four bytes.  Nothing leaves the
// index: a text given back loses its file, so that its slot matches no file
// any more (and is left out when the index grows).
//
// The address is mixed (Fibonacci hashing): the records of the file list
// are made one after the other, a few slots' worth of address apart, and
// taken as they are they would fill runs of the array whose probes grow
// long.  The passes need no help from the index's order: they ask for the
// files in the order they were stored, which file_store_find tries first.
size_t slot_of(const InputFile* file, size_t size) {
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(file) >> 4);
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(size)));
}

uint32_t* find_slot(const InputFile* file) {
  FileStoreState& s = file_store_state;
  if (s.index.empty() || !file) return nullptr;
  const size_t mask = s.index.size() - 1;
  for (size_t i = slot_of(file, s.index.size());; i = (i + 1) & mask) {
    const uint32_t entry = s.index[i];
    if (!entry) return nullptr;
    if (s.texts[entry - 1].file == file) return &s.index[i];
  }
}

// Makes the index room for `files` files at half load, keeping what it has.
void index_grow(size_t files) {
  FileStoreState& s = file_store_state;
  size_t size = std::max<size_t>(64, s.index.size());
  while (size < 2 * files) size *= 2;
  if (size == s.index.size()) return;
  std::vector<uint32_t> old = std::move(s.index);
  s.index.assign(size, 0);
  s.used = 0;
  const size_t mask = size - 1;
  for (uint32_t entry : old) {
    if (!entry || !s.texts[entry - 1].file) continue;
    size_t i = slot_of(s.texts[entry - 1].file, size);
    while (s.index[i]) i = (i + 1) & mask;
    s.index[i] = entry;
    s.used++;
  }
}

// The slot of `file`, empty (0) when it has no text yet.  One probe finds
// either: the file's own slot comes before the first empty one.  The index
// is grown first, so that the empty slot found is the one kept.
uint32_t* insert_slot(const InputFile* file) {
  FileStoreState& s = file_store_state;
  if (2 * (s.used + 1) > s.index.size()) index_grow(2 * (s.used + 1));
  const size_t mask = s.index.size() - 1;
  for (size_t i = slot_of(file, s.index.size());; i = (i + 1) & mask) {
    const uint32_t entry = s.index[i];
    if (!entry) {
      s.used++;
      return &s.index[i];
    }
    if (s.texts[entry - 1].file == file) return &s.index[i];
  }
}

// A new text for `file`, to be filled by the caller; the text it had goes.
// A text stored again is a new one at the end of the store, so that the
// texts cut from a shared block stay among the texts that joined the store
// while it was the last one (TextBlock::first_text).
FileText* new_text(const InputFile* file) {
  FileStoreState& s = file_store_state;
  uint32_t* slot = insert_slot(file);
  FileText& text = s.texts.emplace_back();
  if (*slot) s.texts[*slot - 1] = FileText{};
  *slot = static_cast<uint32_t>(s.texts.size());
  text.file = file;
  return &text;
}

}  // namespace

void file_store_reserve(size_t files) {
  index_grow(file_store_state.used + files);
  file_store_state.to_come += files;
}

FileText* file_store_find(const InputFile* file) {
  FileStoreState& s = file_store_state;
  // The passes walk the list in the order its files were stored, with the
  // archives' texts given back in between: the next text of the store that
  // is still kept is tried before the index.
  for (size_t k = s.next_find, skipped = 0; file && k < s.texts.size() && skipped < 4; ++k, ++skipped) {
    FileText& t = s.texts[k];
    if (t.file == file) {
      s.next_find = k + 1;
      return &t;
    }
    if (t.file) break;
  }
  uint32_t* slot = find_slot(file);
  if (!slot) return nullptr;
  s.next_find = *slot;  // the place after it
  return &s.texts[*slot - 1];
}

FileText* file_store_read(const InputFile* file, const char* path, size_t length) {
  if (file_store_state.to_come > 0) file_store_state.to_come--;
  ReadBytes read;
  if (!read_text(path, length, &read)) return nullptr;
  // A block of its own is freed should the index fail to grow.
  std::unique_ptr<char[]> own(read.block == FileText::NO_BLOCK ? read.bytes : nullptr);
  FileText* kept = new_text(file);
  own.release();
  kept->bytes.reset(read.bytes);
  kept->size = read.size;
  kept->block = read.block;
  kept->loaded = true;
  if (read.block != FileText::NO_BLOCK) file_store_state.blocks[read.block].count++;
  file_store_state.bytes_read += read.size;
  return kept;
}

FileText* file_store_put(const InputFile* file, const std::string& bytes) {
  // The texts' sizes are counted in 32 bits; no link comes near.
  if (bytes.size() >= UINT32_MAX) throw std::bad_alloc();
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  FileText* kept = new_text(file);
  kept->bytes.reset(copy.release());
  kept->size = static_cast<uint32_t>(bytes.size());
  kept->loaded = true;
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
  const size_t from = s.blocks[b].first_text;
  const size_t to = b + 1 < s.blocks.size() ? s.blocks[b + 1].first_text : s.texts.size();
  std::vector<FileText*> texts;
  for (size_t k = from; k < to; ++k) {
    FileText* t = &s.texts[k];
    const uintptr_t at = reinterpret_cast<uintptr_t>(t->bytes.get());
    if (t->block == b && at >= block_start && at < block_end) texts.push_back(t);
  }
  // Cut in the order they joined the store, and moved in that order since;
  // sorted all the same should that ever not hold, as the moves below need.
  auto lower = [](const FileText* x, const FileText* y) {
    return std::less<const char*>()(x->bytes.get(), y->bytes.get());
  };
  if (!std::is_sorted(texts.begin(), texts.end(), lower)) std::sort(texts.begin(), texts.end(), lower);
  // Each text moves down to the end of the one before; the room it takes
  // never reaches beyond its old place.
  char* cursor = block;
  for (FileText* t : texts) {
    const size_t used = squeeze(t);  // the bytes that stay, from the start
    const size_t size = std::min<size_t>(used, t->size);
    char* from_bytes = t->bytes.get();
    if (cursor != from_bytes) std::memmove(cursor, from_bytes, used);
    t->bytes.reset(cursor);
    t->cut_end = t->cut_end >= t->size ? static_cast<uint32_t>(size) : t->cut_end;
    t->size = static_cast<uint32_t>(size);
    cursor += size + 1;
  }
  s.blocks[b].count = static_cast<uint32_t>(texts.size());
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
    if (s.blocks[b].walked != s.blocks[b].count || s.blocks[b].count == 0) squeeze_block(b, squeeze);
  s.block_free = nullptr;
  s.block_left = 0;
}

void file_store_walked(FileText* t, TextSqueeze squeeze) {
  if (!t || t->block == FileText::NO_BLOCK || t->cut_end < t->size) return;
  TextBlock& block = file_store_state.blocks[t->block];
  if (++block.walked == block.count) squeeze_block(t->block, squeeze);
}

void file_store_drop(const InputFile* file) {
  if (uint32_t* slot = find_slot(file)) file_store_state.texts[*slot - 1] = FileText{};  // its bytes go now
}
