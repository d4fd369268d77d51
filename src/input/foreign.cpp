// Files of other tool chains given to the linker.
//
// A user coming from GNU ld or ld.lld hands the linker what clang wrote: ELF
// objects and archives made by ar.  norvel reads only its own text format,
// and its messages about such a file ("binary data where a record should
// be", "bad library file, module start expected") are exact but do not say
// what to do.  The file's first bytes tell these formats apart, so a further
// line can name the tool that converts them:
//
//   !E main.o(13): no object module in this file (no header record)
//   !E main.o(13): main.o is an ELF object: convert it to norvel's format with norvel-import
//
// The check opens the file again by name, and only after a message, so the
// ordinary link never pays for it.
#include "input/foreign.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

const char* foreign_format_hint(const std::string& path) {
  // Only a regular file is looked at again: a pipe, read once already,
  // would wait for a writer that never comes.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  char head[8] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return foreign_format_of(head, n);
}

const char* foreign_format_of(const char* head, size_t n) {
  if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
    return "is an ELF object: convert it to norvel's format with norvel-import";
  if (n >= 7 && std::memcmp(head, "!<arch>", 7) == 0)
    return "is a GNU ar archive: make a norvel archive of its ELF objects with norvel-import -a";
  return nullptr;
}
