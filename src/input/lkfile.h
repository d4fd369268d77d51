// Whole-file reads: every input of the link is read once, into memory.
//
// The library pass, pass 1 and pass 2 all walk the same files.  Reading a
// file anew for each walk costs three opens and a stream buffer each time,
// and worse, a file replaced while the link runs would be linked half old,
// half new.  So the first walk reads each file whole (one open, one fstat,
// as few reads as its size needs) and every later walk uses those bytes;
// the file is closed at once, so a link of hundreds of archives needs no
// more than one file descriptor at a time.
//
// The text is kept with one spare byte past its end, which the reader uses
// to terminate the last line in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct InputFile;

// The bytes of a small file of the store lie in one of the store's shared
// blocks (see FileStoreState) and are not freed one by one.
struct FileTextFree {
  bool shared = false;
  void operator()(char* p) const {
    if (!shared) delete[] p;
  }
};

struct FileText {
  std::unique_ptr<char[], FileTextFree> bytes;  // size + 1 bytes; the last one is spare
  size_t size = 0;
  bool loaded = false;            // read already (also when empty)
  uint32_t block = NO_BLOCK;      // the store's shared block the bytes lie in
  static constexpr uint32_t NO_BLOCK = UINT32_MAX;
  // The reader cuts the text into zero-terminated lines in place as it
  // first walks it (see lkread.cpp); the bytes before this offset are cut.
  // The library pass reads the text before that.
  size_t cut_end = 0;
  // The lines that pass 1 kept for pass 2 (see lkread.h): a range of the
  // reader's list, complete once pass 1 has walked the whole text.
  size_t kept_begin = 0;
  size_t kept_end = 0;
  int line_count = 0;  // the text's lines, where a walk of pass 2 leaves the message line
  bool kept_complete = false;
};

// The texts of the link's files, kept from the first read to the end of the
// run (an archive's only until its modules are extracted).  A std::deque,
// whose elements never move, so that the readers may hold their text while
// further files are read; `index` finds a file's text (see lkfile.cpp).
struct FileStoreSlot {
  const InputFile* file = nullptr;  // null: empty slot
  FileText* text = nullptr;         // null once the text was given back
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
  std::vector<FileText*> texts;  // cut from it (some may lie elsewhere since)
  size_t walked = 0;             // of them walked whole by pass 1
};
struct FileStoreState {
  std::deque<FileText> texts;
  std::vector<FileStoreSlot> index;  // a power of two in size, or empty
  size_t used = 0;                   // slots with a file
  std::vector<TextBlock> blocks;     // the shared blocks
  size_t bytes_read = 0;             // the sizes of all the texts kept so far
  char* block_free = nullptr;                   // the unused rest of the last one
  size_t block_left = 0;
};
extern FileStoreState file_store_state;

// Gives every text back, with the store's index and blocks; the driver
// calls it when pass 2 has read the last line, and every unit's reset does.
void file_store_reset();
// The kept text of a file of the list, or null when none was kept.
FileText* file_store_find(const InputFile* file);
// Reads `path` whole as the text of `file`; null (and nothing kept) when it
// cannot be read.
FileText* file_store_read(const InputFile* file, const std::string& path);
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
// Pass 1 has walked the text of `file` whole: once it has so walked every
// text of the file's shared block, the block is squeezed at once, so that
// the texts of a big link are never all whole together with pass 1's
// records.
void file_store_walked(const InputFile* file, TextSqueeze squeeze);

// Reads `path` whole into *text.  False when it cannot be opened, is a
// directory, or a read fails; *text is then left empty and not loaded.
bool file_text_read(const std::string& path, FileText* text);

// Takes over bytes made in memory (the library pass's extracted modules).
void file_text_assign(FileText* text, const std::string& bytes);
