// RecordName (see recname.h): the copy of a name that the inline assignment
// leaves, a long one or one that needs a new record block.
#include "model/recname.h"

#include "base/lkdiag.h"

RecordName& RecordName::assign_copy(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  char* room = static_cast<char*>(diag_record_memory_here(sizeof n + n + 1, 1));
  if (!room) room = static_cast<char*>(diag_record_memory(sizeof n + n + 1, 1));
  fill(room, text.data(), n);
  return *this;
}
