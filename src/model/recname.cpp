// RecordName (see recname.h): the copy of a name into the record blocks.
#include "model/recname.h"

#include "base/lkdiag.h"

namespace {

// Copies n bytes from `from` to `to` as at most two loads and two stores
// that may overlap, for the names of up to sixteen characters that nearly
// all are; longer ones go to memcpy.  Every symbol and module name of a
// link is copied here, and for a name of a few characters the call into
// the library's memcpy (which picks its method at run time) cost more than
// the copy.  Only bytes inside [from, from + n) are read.
void copy_name(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

RecordName& RecordName::operator=(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  char* room = static_cast<char*>(diag_record_memory_here(sizeof n + n + 1, 1));
  if (!room) room = static_cast<char*>(diag_record_memory(sizeof n + n + 1, 1));
  std::memcpy(room, &n, sizeof n);
  copy_name(room + sizeof n, text.data(), n);
  room[sizeof n + n] = '\0';
  chars_ = room + sizeof n;
  return *this;
}
