// Whole-file reads: every input of the link is read once, into memory.
//
// The library pass, pass 1 and pass 2 all walk the same files.  Reading a
// file anew for each walk costs three opens and a stream buffer each time,
// and worse, a file replaced while the link runs would be linked half old,
// half new.  So the first walk reads each file whole and every later walk
// uses those bytes; the file is done with at once (its descriptor goes
// with a run of others, at most 64 and a sixteenth of the limit), so a link
// of hundreds of archives needs no more than a few descriptors at a time.
//
// A regular file costs three system calls and a share of a fourth: the
// status of its name (which keeps devices from being opened,
// base/lkdiag.cpp), the open, one read of one byte more than that status
// announced, and the close, which is put off and made for a run of files
// at once (input_fd_close in base/lkdiag).  A read that
// gives exactly the announced size has met the end of the file, and of a
// regular file: any other outcome (more bytes, fewer, an error) has the
// descriptor asked for its own status before anything read is trusted (see
// lkfile.cpp).
//
// The text is kept with one spare byte past its end, which the reader uses
// to terminate the last line in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct InputFile;

// Where a text's bytes lie: a block of their own (freed with the text), or
// one of the store's shared blocks (see FileStoreState), which are not freed
// text by text.  A plain pointer; the FileText that holds it frees it.
class TextBytes {
 public:
  char* get() const { return p_; }
  char& operator[](size_t i) const { return p_[i]; }
  void reset(char* p) { p_ = p; }

 private:
  char* p_ = nullptr;
};

// A link of thousands of modules keeps one of these per file, so it is
// packed into 40 bytes: a text is at most INPUT_SIZE_MAX (lkfile.cpp) and
// its kept lines are counted in 32 bits (lkread.cpp).
struct FileText {
  FileText() = default;
  FileText(FileText&& o) noexcept;
  FileText& operator=(FileText&& o) noexcept;
  ~FileText();

  TextBytes bytes;                  // size + 1 bytes; the last one is spare
  const InputFile* file = nullptr;  // whose text it is; null once given back
  uint32_t size = 0;
  uint32_t block = NO_BLOCK;        // the store's shared block the bytes lie in
  static constexpr uint32_t NO_BLOCK = UINT32_MAX;
  // The reader cuts the text into zero-terminated lines in place as it
  // first walks it (see lkread.cpp); the bytes before this offset are cut.
  // The library pass reads the text before that.
  uint32_t cut_end = 0;
  // The lines that pass 1 kept for pass 2 (see lkread.h): a range of the
  // reader's list, complete once pass 1 has walked the whole text.
  uint32_t kept_begin = 0;
  uint32_t kept_end = 0;
  // The text's lines, where a walk of pass 2 leaves the message line (kept
  // texts are shorter than 64 KiB, so they have fewer lines than that).
  uint16_t line_count = 0;
  bool loaded = false;              // read already (also when empty)
  bool kept_complete = false;
};

// A link of thousands of modules reads as many files of a few hundred bytes;
// an allocation of its own for each was a good part of reading it.  So the
// texts of small files are cut from shared blocks, which live as long as the
// store: a small archive's text, given back after the extraction, keeps its
// room until then (a few KiB at most each).  The blocks are pages of their
// own, mapped from the system and unmapped when the store is reset: the
// texts are most of a many-module link's memory and are not needed after
// pass 2, and freed heap blocks would stay resident beside the outputs'
// buffers, which the allocator maps anew.
struct TextBlockUnmap {
  void operator()(char* p) const;
};
struct TextBlock {
  std::unique_ptr<char, TextBlockUnmap> bytes;
  // The texts cut from it are among the store's texts from this one on, up
  // to the first text of the next block (a text joins the store after its
  // room is cut, and a text stored again is a new one: see lkfile.cpp).
  uint32_t first_text = 0;
  uint32_t count = 0;   // texts cut from it (some may lie elsewhere since)
  uint32_t walked = 0;  // of them walked whole by pass 1
};

// The store's texts in chunks that never move, so that the readers may hold
// their text while further files are read: a std::deque's part, with the
// chunk of a place a shift away rather than a division (every lookup of a
// text takes one).
class TextList {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  FileText& operator[](size_t i) { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
  FileText& emplace_back() {
    if ((count_ & (CHUNK - 1)) == 0) {
      std::unique_ptr<FileText[]> chunk(new FileText[CHUNK]);
      chunks_.push_back(std::move(chunk));
    }
    return (*this)[count_++];
  }

 private:
  static constexpr size_t CHUNK_BITS = 6, CHUNK = size_t{1} << CHUNK_BITS;
  std::vector<std::unique_ptr<FileText[]>> chunks_;
  size_t count_ = 0;
};

// The texts of the link's files, kept from the first read to the end of the
// run (an archive's only until its modules are extracted); `index` finds a
// file's text (see lkfile.cpp).
struct FileStoreState {
  TextList texts;
  // Open addressing from a file to its text: the text's place in `texts`
  // plus one, 0 for an empty slot; four bytes a slot, a power of two in
  // size (or empty), at most half full.
  std::vector<uint32_t> index;
  size_t used = 0;                   // slots with a file
  size_t next_find = 0;              // the text after the one found last
  std::vector<TextBlock> blocks;     // the shared blocks
  size_t bytes_read = 0;             // the sizes of all the texts kept so far
  char* block_free = nullptr;        // the unused rest of the last one
  size_t block_left = 0;
  char* block_ready = nullptr;       // its pages made present end here
  size_t to_come = 0;                // files announced (reserve), not yet read
};
extern FileStoreState file_store_state;

// Gives every text back, with the store's index and blocks; the driver
// calls it when pass 2 has read the last line, and every unit's reset does.
void file_store_reset();
// Readies the index for as many more files, so that it is made once, and
// tells the store how many files are coming (see shared_room in lkfile.cpp).
void file_store_reserve(size_t files);
// The kept text of a file of the list, or null when none was kept.
FileText* file_store_find(const InputFile* file);
// Reads `path` (zero-terminated, `length` bytes before the zero) whole as the
// text of `file`; null (and nothing kept) when it cannot be read.
FileText* file_store_read(const InputFile* file, const char* path, size_t length);
inline FileText* file_store_read(const InputFile* file, const std::string& path) {
  return file_store_read(file, path.c_str(), path.size());
}
// Keeps `bytes` as the text of `file`.
FileText* file_store_put(const InputFile* file, const std::string& bytes);
// Gives the text of `file` back; pointers into it die.
void file_store_drop(const InputFile* file);

// Shrinks the texts of the shared blocks: `squeeze` rewrites a text in place
// to the first bytes it answers (at most its size plus the spare byte; a
// text whose every line is cut stays so), the texts of each block are moved
// together at its start, and the whole pages behind them go back to the
// system.  No more texts are cut from the old blocks.  Pointers into the
// texts die.
using TextSqueeze = size_t (*)(FileText* text);
void file_store_squeeze(TextSqueeze squeeze);
// Pass 1 has walked a text of the store whole: once it has so walked every
// text of the text's shared block, the block is squeezed at once, so that
// the texts of a big link are never all whole together with pass 1's
// records.
void file_store_walked(FileText* text, TextSqueeze squeeze);
