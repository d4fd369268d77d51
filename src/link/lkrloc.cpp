// STUB
#include "link/lkrloc.h"
RelocState rloc_state;
void rloc_reset() { rloc_state = RelocState{}; }
void rloc_clear_paging_context() {}
void relocate_record(int) {}
