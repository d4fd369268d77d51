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
// room until then (a few KiB at most each).
struct FileStoreState {
  std::deque<FileText> texts;
  std::vector<FileStoreSlot> index;  // a power of two in size, or empty
  size_t used = 0;                   // slots with a file
  size_t bytes_read = 0;             // the sizes of all the texts kept so far
  std::vector<std::unique_ptr<char[]>> blocks;  // the shared blocks
  char* block_free = nullptr;                   // the unused rest of the last one
  size_t block_left = 0;
};
extern FileStoreState file_store_state;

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

// Reads `path` whole into *text.  False when it cannot be opened, is a
// directory, or a read fails; *text is then left empty and not loaded.
bool file_text_read(const std::string& path, FileText* text);

// Takes over bytes made in memory (the library pass's extracted modules).
void file_text_assign(FileText* text, const std::string& bytes);
