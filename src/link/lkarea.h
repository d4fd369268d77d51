// Base address definitions, the layout of areas in target memory, and the
// image of target memory (memory map 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/lkmodel.h"



struct AreaState {
  BaseDefinition* base_defs = nullptr;
  BaseDefinition* base_defs_last = nullptr;
  uint32_t flash_start = 0;
  uint32_t flash_end = 0xffff;
  uint32_t image_size = 0;
  MemoryMap* maps = nullptr;
  std::string last_area_name;       // contiguity rule of idata / data
  AddressRange* last_area_node = nullptr;
  int allocation_failures = 0;
};
extern AreaState area_state;

void area_reset();
void define_base(const char* text, bool from_object);
void apply_base_definitions();
void add_address_range(Area* area, uint32_t lo, uint32_t hi);
void allocate_areas();
uint32_t place_segments(Area* area);
uint32_t allocate_in_ranges(AddressRange* list, uint32_t size, const std::string& area_name);
void set_absolute_area_address(Area* area);
// The image holds the whole flash range, rounded up to full 64 KiB pages,
// and a little room beyond it.
uint32_t default_image_size(uint32_t flash_end);
// Unless a definition set the image size, the default one for the flash range.
void area_settle_image_size();
void create_memory_map(uint32_t fill, uint32_t size);
MemoryMap* find_memory_map(int id);
