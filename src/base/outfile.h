// Output files that are written whole or not at all.
//
// Every file the linker writes (the images, the map, the COFF, ELF and debug
// files, the compressor's listings) is created here and handed to its
// writer as a FILE*.  What the writer writes goes into a temporary file made
// with mkstemp() beside the final name (through a stream of this unit's own:
// no seeking), and the temporary is renamed over the final name only when
// the file may be shown:
//
//   product     (.hex, .s19, .cof, .elf, .mp, .dbg)  at outfile_commit(), which
//               the driver calls once the whole link has succeeded, all
//               together;
//   diagnostic  (.mp2 and the compressor's listings)  as soon as the writer
//               closes it, since they are meant to explain a failed link too.
//
// So a failed or interrupted link leaves the previous products exactly as
// they were, a name that was a symbolic or a hard link is replaced instead
// of written through, two links racing for one name leave one whole file,
// and no temporary survives any exit: each is registered with the
// diagnostics' clean-up list (signals included) from the moment it exists.
// The new file gets the mode 0644 less the umask, whatever the old one had.
//
// Every write is checked: the write() calls, fdatasync() and close().  A failure is "!ERROR cannot write '<file>': <reason>" and ends
// the link with status 1; the message names the output, never the input
// line the reader saw last.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum OutputKind { OUTPUT_PRODUCT, OUTPUT_DIAGNOSTIC };

struct OutputFile {
  enum State { WRITING, STAGED, DONE };
  std::string name;  // the final name
  std::string temp;  // the temporary beside it
  OutputKind kind = OUTPUT_PRODUCT;
  State state = WRITING;
  int fd = -1;
  FILE* stream = nullptr;  // the stream the writer writes
  size_t size = 0;         // bytes written to the temporary
  int stage_error = 0;     // errno of the first failed write
};

struct OutfileState {
  std::vector<std::unique_ptr<OutputFile>> files;
  // The process's umask, read at the first file of the run (reading it
  // means setting it twice); -1 until then.
  int umask = -1;
};
extern OutfileState outfile_state;

// Abandons every file not yet committed (its temporary is removed).
void outfile_reset();

// Creates the temporary for `name` and answers the stream to write, or
// nullptr with the reason in *reason.  A name that is a directory is
// refused here, so that the rename at the end cannot fail on it.
FILE* outfile_try_create(const std::string& name, OutputKind kind, std::string* reason);
// The same, reporting "cannot create '<name>'" and ending the link.
FILE* outfile_create(const std::string& name, OutputKind kind);

// base + "." + ext through outfile_create(), with the length check of the
// names the link forms ("cannot create '<name>': file name longer than 255
// characters").
FILE* outfile_create_with_ext(const std::string& base, const char* ext, OutputKind kind);

// For a writer that formats its text in big blocks: the block goes straight
// to the file (behind what stdio still holds), without stdio's copy.  Any
// other stream gets an fwrite().  A failure shows at the close.
void outfile_write(FILE* stream, const void* data, size_t size);
// The length of the text still to come, from a writer that knows it.  The
// bytes go straight to the file, so there is nothing to make room in: a
// hint that changes nothing, whatever its guess.
void outfile_reserve(FILE* stream, size_t size);

// Closes a file handed to a writer.  For a stream of this unit: the last
// bytes go to the temporary, which is made durable, checked, and a
// diagnostic file is renamed into place at once.  Any other stream (tests hand in plain files) is simply fclose()d.
// Answers false with the reason when something failed.
bool outfile_try_close(FILE* stream, std::string* reason);
// The same, reporting "cannot write '<name>': <reason>" and ending the link.
void outfile_close(FILE* stream);
// The same for a close that must not end the run (a destructor closes the
// compressor's log): the failure is reported and counted, and the link then
// fails at its next look at the error count.
void outfile_close_counted(FILE* stream);
// Drops a file without showing it: a writer's reset, or a writer that gives
// up.  Plain streams are fclose()d.
void outfile_drop(FILE* stream);

// Renames every closed product over its final name, with the cleanup
// signals held back so that an interrupt cannot leave half of the set new.
// Every product must have been closed (an internal failure otherwise).
// Answers false with the failing name and reason.
bool outfile_try_commit(std::string* failed_name, std::string* reason);
// The same, reporting "cannot write" and ending the link.
void outfile_commit();
