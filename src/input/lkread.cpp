// STUB
#include "input/lkread.h"
ReaderState reader_state;
AreaSegment* header_area(const Header*, uint32_t) { return nullptr; }
Symbol* header_symbol(const Header*, uint32_t) { return nullptr; }
void reader_reset() { reader_state = ReaderState{}; }
void reader_restart() {}
bool read_line() { return false; }
void dispatch_record(int) {}
Area* find_area(const std::string&) { return nullptr; }
