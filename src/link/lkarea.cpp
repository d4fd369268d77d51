// Base address definitions, the layout of areas, and the image.
//
// Between the passes every area and every module's piece of it (segment) gets
// its address in the target's address space.  The inputs are the base
// definitions ("-btext:0x1100.0x1fff" on the command line, "!b text:0x1100"
// in an object file), which give an area a list of address ranges, and the
// areas and segments of pass 1.
//
// The free address space of an area is a list of AddressRange nodes.  Each
// node covers part of one 64 KiB page; its `lo` grows as segments are taken
// from it, and a node whose `lo` passed its `hi` is exhausted.  An area with
// no definition of its own shares the very list of the relocatable area laid
// out before it, so consecutive areas such as text, then func_lit, then lit
// fill one pool one after the other:
//
//     -btext:0x1100.0x1fff      text      [0x1100 .. 0x1fff]  takes 0x1100..0x1167
//     (no definition)           func_lit  same nodes          starts at 0x1168
//
// Segments of a concatenated area are taken from the first node that can
// hold them whole, in the order of their area records; the segments of an
// overlay area all start at the area's address.  Each relocatable area then
// gets an end symbol "__<name>_end", defined by a marker segment of size 0 at
// the area's end address, so that the symbol follows the area wherever a
// later step (the compressor) moves its end.
//
// The image of target memory is one contiguous buffer indexed directly by
// address, with one "used" mark per byte, so relocation, the writers and the
// compressor reach any address without a lookup.
#include "link/lkarea.h"
#include "link/lkexpr.h"

#include <limits>
#include <map>
#include <string_view>

#include "base/lkdiag.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "util/pages.h"

AreaState area_state;

namespace {

AreaState& as = area_state;

constexpr uint64_t PAGE = 0x10000;
// The layout gives up after this many segments found no room.
constexpr int MAX_ALLOCATION_FAILURES = 4;

uint64_t round_up_page(uint64_t v) { return (v + PAGE - 1) / PAGE * PAGE; }

// The node that holds `address` in its free part, or none.
AddressRange* node_holding(AddressRange* list, uint32_t address) {
  for (AddressRange* n = list; n; n = n->next)
    if (n->lo <= address && address <= n->hi) return n;
  return nullptr;
}

// The first node that still has free space, or else the first node.
AddressRange* first_free_node(AddressRange* list) {
  for (AddressRange* n = list; n; n = n->next)
    if (n->lo <= n->hi) return n;
  return list;
}

// Moves a node's free start up to `next`.  A node that reached the top of
// the 32-bit space is marked exhausted without wrapping its start to 0.
void advance_node(AddressRange* n, uint64_t next) {
  if (next <= 0xffffffffu) {
    n->lo = static_cast<uint32_t>(next);
  } else {
    n->lo = 0xffffffffu;
    n->hi = 0xfffffffeu;
  }
}

void define_end_symbol(Area* area, uint32_t end, std::map<std::string, const Area*>& taken) {
  AreaSegment* marker = new_record<AreaSegment>();
  marker->area = area;
  marker->header = area->segments ? area->segments->header : nullptr;
  marker->address = end;
  marker->size = 0;
  marker->next = area->segments;
  area->segments = marker;

  // Names keep 128 significant characters, so the end symbol of an area
  // with a long name is cut like any other name, and a reference to it,
  // cut the same way, still finds it.  Two long area names that agree in
  // their first 122 characters would share one end symbol: that is refused
  // rather than letting the second silently take the first one's symbol.
  std::string name = "__" + area->name + "_end";
  if (name.size() > static_cast<size_t>(LEX_NAME_MAX)) name.resize(LEX_NAME_MAX);
  auto [it, fresh] = taken.emplace(name, area);
  if (!fresh) {
    link_error("areas '%s' and '%s' have the same end symbol '%s'", it->second->name.c_str(),
               area->name.c_str(), name.c_str());
    return;
  }
  Symbol* sym = sym_lookup(name.c_str(), true);
  sym->value = 0;
  sym->segment = marker;
  sym->flags = SYM_DEF;
}

// The first node with `size` bytes free, or none.
AddressRange* node_with_room(AddressRange* list, uint32_t size) {
  for (AddressRange* n = list; n; n = n->next)
    if (n->hi >= n->lo && uint64_t{n->hi} - n->lo + 1 >= size) return n;
  return nullptr;
}

// The messages of a segment that finds no room; apart from the loop that
// places thousands of segments, which it would only slow.
[[gnu::noinline]] uint32_t report_no_room(AddressRange* list, uint32_t size,
                                          const std::string& area_name) {
  if (!list) {
    link_error("no space left in section '%s'", area_name.c_str());
    return 0;
  }
  std::fprintf(stderr, "want size %d\n", static_cast<int>(size));
  for (AddressRange* n = list; n; n = n->next)
    std::fprintf(stderr, "lo %d hi %d size %d\n", static_cast<int>(n->lo),
                 static_cast<int>(n->hi), static_cast<int>(n->hi - n->lo + 1));
  link_error("area '%s' not large enough", area_name.c_str());
  if (++as.allocation_failures >= MAX_ALLOCATION_FAILURES) link_exit(1);
  return 0;
}

// allocate_in_ranges with the node found (node_with_room) and the answer to
// whether area_name is the last area's: place_segments knows both for all
// but an area's first segment, where comparing the name and searching the
// list once more for each of thousands of segments cost more than the rest.
inline uint32_t take_from_node(AddressRange* list, AddressRange* node, uint32_t size,
                               const std::string& area_name, bool same_area) {
  if (!list || !node) return report_no_room(list, size, area_name);
  // idata is copied to data at start-up byte for byte, so each must lie in
  // one piece: a further segment of the same area from another node breaks it.
  if (!same_area) {
    as.last_area_name = area_name;
    as.last_area_node = (area_name == "idata" || area_name == "data") ? node : nullptr;
  } else if (as.last_area_node && as.last_area_node != node) {
    link_error("area '%s' must be contiguous", area_name.c_str());
  }
  uint32_t address = node->lo;
  advance_node(node, uint64_t{node->lo} + size);
  return address;
}

// "area 'text' overflows 0x1182-0x1200 by 0x5D8 (1496) bytes": what the
// area's segments from `from` on still need against what its ranges have
// free.  When the bytes are there but in pieces too small, that is said.
void report_overflow(const Area* area, const AreaSegment* from) {
  uint64_t needed = 0, free = 0;
  uint32_t top = area->address;
  for (const AreaSegment* s = from; s; s = s->next) needed += s->size;
  for (const AddressRange* n = area->address_range; n; n = n->next) {
    if (n->hi >= n->lo) free += uint64_t{n->hi} - n->lo + 1;
    if (n->hi > top) top = n->hi;
  }
  if (needed > free) {
    link_error_detail("area '%s' overflows 0x%04X-0x%04X by 0x%llX (%llu) bytes", area->name.c_str(),
                      area->address, top, static_cast<unsigned long long>(needed - free),
                      static_cast<unsigned long long>(needed - free));
  } else if (from->size > 0) {
    link_error_detail("area '%s' in 0x%04X-0x%04X: 0x%llX (%llu) bytes free, but in no piece of 0x%X (%u) bytes",
                      area->name.c_str(), area->address, top, static_cast<unsigned long long>(free),
                      static_cast<unsigned long long>(free), from->size, from->size);
  }
}

}  // namespace

void area_reset() { area_state = AreaState{}; }

void define_base(const char* text, bool from_object) {
  const char* saved = lex_state.lex_cursor;
  lex_set_text(text);
  LexName name;
  lex_name(name);
  lex_set_text(saved);

  BaseDefinition* def = nullptr;
  for (BaseDefinition* d = as.base_defs; d; d = d->next)
    if (d->name == name) {
      def = d;
      break;
    }
  if (!def) {
    def = new_record<BaseDefinition>();
    if (as.base_defs_last)
      as.base_defs_last->next = def;
    else
      as.base_defs = def;
    as.base_defs_last = def;
  } else if (from_object && def->text != text) {
    link_error("conflicting segment addresses '%s': <%s> <%s>", name, text, def->text.c_str());
  }
  def->name = name;
  def->text = text;
  def->from_object = from_object;
}

void apply_base_definitions() {
  for (BaseDefinition* d = as.base_defs; d; d = d->next) {
    lex_set_text(d->text.c_str());
    LexName name;
    lex_name(name);
    int sep = lex_skip_blanks();
    if (sep != '=' && sep != ':') {
      link_error("No '=' or ':' in base expression");
      continue;
    }
    Area* area = find_area(name);
    if (!area) {
      // The map lists the definition as given; without this line a typing
      // error in an area name would go unnoticed.
      link_warning("%s%s: no area '%s' in this link\n", d->from_object ? "!b " : "-b", name, name);
      continue;
    }
    bool is_lit = std::string_view(name) == "lit";
    while (sep == '=' || sep == ':') {
      uint32_t lo = expr_eval(0);
      uint32_t hi;
      int c = lex_skip_blanks();
      if (c == '.') {
        hi = expr_eval(0);
        sep = lex_skip_blanks();
      } else {
        hi = as.flash_end;
        sep = c;
      }
      if (!(area->state & AREA_BASE_SET)) {
        area->address = lo;
        area->state |= AREA_BASE_SET;
      }
      if (hi < lo) link_error("invalid address range:%#x.%#x", lo, hi);
      uint32_t top = hi;
      if (is_lit) {
        as.flash_start = lo;
        as.flash_end = hi;
        if (model_state.settings.compress) {
          // The compressor may link code beyond the flash end before it
          // shrinks it: lit reaches half as far again above the next page
          // boundary, and the image holds every address of that range.
          uint64_t reach = round_up_page(as.flash_end) + as.flash_end / 2;
          if (reach >= IMAGE_SIZE_MAX) {
            link_error("range of area 'lit' up to %#x needs an image larger than %#x bytes",
                       as.flash_end, IMAGE_SIZE_MAX);
            link_exit(1);
          }
          top = static_cast<uint32_t>(reach);
          as.image_size = top + 1;
        }
      }
      add_address_range(area, lo, top);
    }
  }
}

void add_address_range(Area* area, uint32_t lo, uint32_t hi) {
  AddressRange** tail = &area->address_range;
  while (*tail) tail = &(*tail)->next;
  uint32_t first = lo / PAGE, last = hi / PAGE;
  for (uint32_t p = first; p <= last && first <= last; ++p) {
    AddressRange* n = new_record<AddressRange>();
    n->lo = p == first ? lo : static_cast<uint32_t>(p * PAGE);
    n->hi = p == last ? hi : static_cast<uint32_t>(p * PAGE + 0xffff);
    *tail = n;
    tail = &n->next;
    if (p == last) break;  // p + 1 would wrap on the last page of all
  }
}

uint32_t allocate_in_ranges(AddressRange* list, uint32_t size, const std::string& area_name) {
  return take_from_node(list, node_with_room(list, size), size, area_name,
                        area_name == as.last_area_name);
}

uint32_t place_segments(Area* area) {
  bool paged = area->flags & AREA_PAG;
  if (paged && (area->address & 0xff) != 0)
    link_error("paged area '%s' boundary error", area->name.c_str());
  uint32_t end = 0;
  if (area->flags & AREA_OVR) {
    uint32_t size = 0;
    for (AreaSegment* s = area->segments; s; s = s->next) {
      s->address = area->address;
      if (s->size > size) size = s->size;
    }
    area->size = size;
    end = area->address + size;
  } else {
    uint32_t total = 0;
    bool reported = false;
    AddressRange* const list = area->address_range;
    bool same_area = area->name == as.last_area_name;
    for (AreaSegment* s = area->segments; s; s = s->next) {
      AddressRange* node = list ? node_with_room(list, s->size) : nullptr;
      if (node && same_area && !as.last_area_node) {
        // Nearly every segment: it has room, and no contiguity rule binds
        // its area (take_from_node would only take the room).
        s->address = node->lo;
        advance_node(node, uint64_t{node->lo} + s->size);
      } else {
        // The area's overflow in one line, after the first "not large
        // enough" of the area; before it when that failure is the one
        // that ends the link.
        bool fails = list && !node;
        if (fails && !reported && as.allocation_failures >= MAX_ALLOCATION_FAILURES - 1) {
          report_overflow(area, s);
          reported = true;
        }
        s->address = take_from_node(list, node, s->size, area->name, same_area);
        // A segment that was given room made its area the last one.
        if (node) same_area = true;
        if (fails && !reported) {
          report_overflow(area, s);
          reported = true;
        }
      }
      if (s->address + s->size > end) end = s->address + s->size;
      total += s->size;
    }
    area->size = total;
  }
  if (paged && area->size > 256) link_error("paged area '%s' length error", area->name.c_str());
  return end;
}

void set_absolute_area_address(Area* area) {
  sym_for_each([&](Symbol* s) {
    if (!s->segment || s->segment->area != area) return;
    if ((area->address == 0 && !(area->state & AREA_BASE_SET)) || s->value < area->address)
      area->address = s->value;
    area->state |= AREA_BASE_SET;
  });
}

void allocate_areas() {
  Area* last_ap = nullptr;
  uint32_t idata_size = 0, data_size = 0;
  std::map<std::string, const Area*> end_names;
  for (Area* area = reader_state.area_list; area; area = area->next) {
    if (area->flags & AREA_ABS) {
      place_segments(area);
      set_absolute_area_address(area);
    } else {
      if (!(area->state & AREA_BASE_SET)) {
        if (last_ap && !last_ap->address_range) {
          // Only a definition whose range crosses pages backwards gives an
          // area no range at all; that is the user's input, not a fault of
          // the layout, so it is reported as such.
          link_error("area '%s' has no address range for area '%s' to follow",
                     last_ap->name.c_str(), area->name.c_str());
        } else if (last_ap) {
          LK_CHECK(last_ap->address_range, "lkarea");
          area->address_range = last_ap->address_range;
          // Words must start on even addresses: the area begins at the next
          // even address of the pool.  The node is the first one with room
          // left, so that an area behind a full first range starts where
          // its segments will actually go.
          AddressRange* node = first_free_node(area->address_range);
          if (node->lo & 1) advance_node(node, uint64_t{node->lo} + 1);
          area->address = node->lo;
        } else {
          add_address_range(area, 0, as.flash_end);
        }
      }
      uint32_t end = place_segments(area);
      if ((area->flags & AREA_OVR) && area->address_range) {
        // An overlay area takes no space from its ranges while placing, but
        // its bytes are in use all the same: reserve them, so that the next
        // area sharing the pool starts behind the overlay, not on top of it.
        if (AddressRange* n = node_holding(area->address_range, area->address))
          advance_node(n, uint64_t{area->address} + area->size);
      }
      last_ap = area;
      define_end_symbol(area, end, end_names);
    }
    if (area->name == "idata") idata_size = area->size;
    if (area->name == "data") data_size = area->size;
  }
  if (idata_size != data_size) {
    link_error("idata area %d bytes not the same size as data area %d bytes!",
               static_cast<int>(idata_size), static_cast<int>(data_size));
    link_exit(1);
  }
}

void create_memory_map(uint32_t fill, uint32_t size) {
  if (size > IMAGE_SIZE_MAX) {
    link_error("an image of %u bytes is larger than target memory can be (at most %u bytes)",
               size, IMAGE_SIZE_MAX);
    link_exit(1);
  }
  MemoryMap* map = new_record<MemoryMap>();
  map->id = 0;
  map->size = size;
  map->data.reserve(size);
  map->used.reserve(size);
  // Both are filled whole at once, so their pages are made present first
  // (util/pages.h).  The two come one after the other from the heap nearly
  // always: one call then covers both (and the page between them, which both touch anyway).
  const uint8_t* data = map->data.data();
  const uint8_t* used = map->used.data();
  if (used > data && static_cast<size_t>(used - data) - size < 4096)
    populate_pages(data, static_cast<size_t>(used - data) + size);
  else {
    populate_pages(data, size);
    populate_pages(used, size);
  }
  map->data.assign(size, static_cast<uint8_t>(fill & 0xff));
  map->used.assign(size, 0);
  as.maps = map;
}

MemoryMap* find_memory_map(int id) {
  for (MemoryMap* m = as.maps; m; m = m->next)
    if (m->id == id) return m;
  link_error("internal error, can't find matching memory map %d", id);
  return nullptr;
}

// The image holds the whole flash range, rounded up to full 64 KiB pages,
// and a little room beyond it.
uint32_t default_image_size(uint32_t flash_end) {
  uint64_t size = ((static_cast<uint64_t>(flash_end) + 0xffff) & ~uint64_t{0xffff}) + 100;
  if (size > std::numeric_limits<uint32_t>::max()) {
    link_error("flash end %#x leaves no room for the image", flash_end);
    link_exit(1);
  }
  return static_cast<uint32_t>(size);
}

void area_settle_image_size() {
  if (area_state.image_size == 0) area_state.image_size = default_image_size(area_state.flash_end);
}
