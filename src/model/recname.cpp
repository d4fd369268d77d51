// RecordName (see recname.h): the copy of a name into the record blocks.
#include "model/recname.h"

#include "base/lkdiag.h"

RecordName& RecordName::operator=(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  char* room = static_cast<char*>(diag_record_memory_here(sizeof n + n + 1, 1));
  if (!room) room = static_cast<char*>(diag_record_memory(sizeof n + n + 1, 1));
  std::memcpy(room, &n, sizeof n);
  if (n) std::memcpy(room + sizeof n, text.data(), n);
  room[sizeof n + n] = '\0';
  chars_ = room + sizeof n;
  return *this;
}
