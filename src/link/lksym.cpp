// STUB
#include "link/lksym.h"
SymState sym_state;
void sym_reset() { sym_state = SymState{}; }
Symbol* sym_lookup(const char*, bool) { return nullptr; }
uint32_t sym_value(const Symbol* s) { return s->value; }
bool sym_find_value(const char*, uint32_t*) { return false; }
void sym_set_moved(Symbol* s, uint32_t a) { s->moved = a; }
Symbol* sym_define(const char*, bool, uint32_t, AreaSegment*) { return nullptr; }
Symbol* sym_reference(const char*, uint32_t) { return nullptr; }
void sym_add_global_def(const char*) {}
void sym_apply_globals() {}
void sym_report_undefined(FILE*) {}
