// STUB
#include "link/lkarea.h"
AreaState area_state;
void area_reset() { area_state = AreaState{}; }
void define_base(const char*, bool) {}
void apply_base_definitions() {}
void add_address_range(Area*, uint32_t, uint32_t) {}
void allocate_areas() {}
uint32_t place_segments(Area*) { return 0; }
uint32_t allocate_in_ranges(AddressRange*, uint32_t, const std::string&) { return 0; }
void set_absolute_area_address(Area*) {}
void create_memory_map(uint32_t, uint32_t) {}
MemoryMap* find_memory_map(int) { return nullptr; }
