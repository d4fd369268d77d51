// Section modules: dead code removal through the library pass.
//
// The linker already links only the archive modules a link needs: it follows
// references from the object files through the modules that define them
// until nothing new is needed.  A program compiled with -ffunction-sections
// -fdata-sections has one section per function and per variable, so if every
// section is its own archive module, that pass is a section garbage
// collector, and nothing in the linker changes.
//
// An imported module is cut along the sections it came from:
//
//   crc.o  [ text.main  text.crc8  rodata.table  data.seed/idata.seed  func_lit ]
//      ->  root module "crc"          the vectors, kept sections, absolute symbols
//          archive modules "crc.text.main", "crc.text.crc8", "crc.rodata.table",
//                          "crc.data.seed" (ROM image and RAM home stay together),
//                          "crc.func_lit" (the literals the code loads #f from)
//
// The roots are what ld's --gc-sections keeps as well: the interrupt vectors
// (they go to the root object, which is always linked; the reset vector and
// main come with crt430, which references main), and sections that define a
// symbol the user keeps.  A reference that a section makes to a local label
// of another section was a segment-relative item; across modules it needs a
// name, so the target segment gets a global symbol "__<module>$<n>" at its
// start (n: its index in the original module) and the item becomes relative
// to that symbol, with the same offset in the field.  The func_lit segment,
// shared by all code of the object, is such a target: it is linked when any
// code that loads from it is.
#include "split.h"

#include <map>

namespace {

constexpr unsigned MODULE_NAME_MAX = 128;

// The part of a section name that names its module: ".text.main" -> "text.main".
std::string section_suffix(const std::string& origin) {
  std::string out;
  for (char c : origin) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '$';
    out += ok ? c : '_';
  }
  while (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out.empty() ? "section" : out;
}

// Kept within the length of a name the reader takes whole.
std::string segment_symbol(const ObjModule& mod, uint32_t segment) {
  return "__" + mod.name.substr(0, MODULE_NAME_MAX - 12) + "$" + std::to_string(segment);
}

// The interrupt vectors: the 16-word table at 0xFFE0 ("vector") and, on
// parts with a larger table, the slots below it ("vectors").
bool is_vector(const ObjSegment& seg) { return seg.area == "vector" || seg.area == "vectors"; }

struct Group {
  std::vector<uint32_t> segments;  // of the original module, ascending
  bool root = false;
  std::string name;
};

// The function-literal table of an object serves all its code.  As one
// module it would keep every function whose address any code loads, live or
// not; so each entry becomes a segment of its own, and the "&entry" fields
// that point into the table point to their entry instead.  That needs every
// reference into the table to be an absolute word at an entry; otherwise
// the table stays whole.
void split_literals(ObjModule& mod) {
  for (uint32_t lit = 0; lit < mod.segments.size(); lit++) {
    const ObjSegment& table = mod.segments[lit];
    if (table.area != "func_lit" || !table.origin.empty() || table.size <= 2 || table.size % 2) continue;
    auto field = [&](const ObjSegment& seg, const ObjReloc& r) -> int64_t {
      if (r.offset + 1 >= seg.bytes.size()) return -1;
      return seg.bytes[r.offset] | (seg.bytes[r.offset + 1] << 8);
    };
    bool ok = true;
    for (const ObjSegment& seg : mod.segments)
      for (const ObjReloc& r : seg.relocs)
        if (!r.to_symbol && r.ref == lit) {
          int64_t v = field(seg, r);
          ok &= r.kind == FieldKind::Word && v >= 0 && v % 2 == 0 && v < table.size;
        }
    for (const ObjReloc& r : table.relocs) ok &= r.offset % 2 == 0;
    if (!ok) continue;
    // Entry k is the old segment for k == 0 and a new one at the end for
    // the others, so that no other segment index moves.
    uint32_t entries = table.size / 2;
    std::vector<uint32_t> index(entries);
    ObjSegment whole = table;
    for (uint32_t k = 0; k < entries; k++) {
      ObjSegment e;
      e.area = whole.area;
      e.origin = whole.origin;
      e.flags = whole.flags;
      e.size = 2;
      e.bytes.assign(whole.bytes.begin() + 2 * k, whole.bytes.begin() + 2 * k + 2);
      e.data_begin = 0;
      e.data_end = whole.data_end > 2 * k ? 2 : 0;
      for (ObjReloc r : whole.relocs)
        if (r.offset / 2 == k) {
          r.offset -= 2 * k;
          e.relocs.push_back(r);
        }
      index[k] = k == 0 ? lit : static_cast<uint32_t>(mod.segments.size());
      if (k == 0)
        mod.segments[lit] = e;
      else
        mod.segments.push_back(e);
    }
    for (ObjSegment& seg : mod.segments)
      for (ObjReloc& r : seg.relocs)
        if (!r.to_symbol && r.ref == lit && &seg.relocs != &mod.segments[lit].relocs) {
          int64_t v = field(seg, r);
          if (v < 0) continue;
          r.ref = index[static_cast<uint32_t>(v) / 2];
          seg.bytes[r.offset] = 0;
          seg.bytes[r.offset + 1] = 0;
        }
    return;  // one table per module
  }
}

}  // namespace

bool import_module_empty(const ObjModule& mod) { return mod.segments.empty() && mod.symbols.empty(); }

SplitModules import_split_sections(const ObjModule& whole, const std::set<std::string>& keep) {
  ObjModule mod = whole;
  split_literals(mod);
  // Which group every segment belongs to: one per origin section; group 0
  // is the root.
  std::vector<Group> groups(1);
  groups[0].root = true;
  groups[0].name = mod.name;
  std::vector<size_t> group_of(mod.segments.size(), 0);
  std::map<std::string, size_t> by_origin;
  std::set<size_t> kept_groups;
  for (uint32_t i = 0; i < mod.segments.size(); i++) {
    const ObjSegment& seg = mod.segments[i];
    if (is_vector(seg)) continue;  // group 0
    std::string key = seg.origin.empty() ? "func_lit$" + std::to_string(i) : seg.origin;
    auto [it, fresh] = by_origin.emplace(key, groups.size());
    if (fresh) {
      groups.emplace_back();
      groups.back().name = mod.name + "." + section_suffix(key);
    }
    group_of[i] = it->second;
  }
  for (const ObjSymbol& s : mod.symbols)
    if (s.kind == SymKind::Def && keep.count(s.name)) kept_groups.insert(group_of[s.segment]);
  for (uint32_t i = 0; i < mod.segments.size(); i++)
    if (kept_groups.count(group_of[i])) group_of[i] = 0;
  for (uint32_t i = 0; i < mod.segments.size(); i++) groups[group_of[i]].segments.push_back(i);

  // Segments that another group refers to by segment-relative items.
  std::set<uint32_t> named_segments;
  for (uint32_t i = 0; i < mod.segments.size(); i++)
    for (const ObjReloc& r : mod.segments[i].relocs)
      if (!r.to_symbol && r.ref < mod.segments.size() && group_of[r.ref] != group_of[i]) named_segments.insert(r.ref);

  // Unique module names, within the length the reader takes.
  std::set<std::string> used_names;
  for (size_t g = 0; g < groups.size(); g++) {
    std::string name = groups[g].name.substr(0, MODULE_NAME_MAX);
    for (unsigned n = 2; !used_names.insert(name).second; n++) {
      std::string tail = "$" + std::to_string(n);
      name = groups[g].name.substr(0, MODULE_NAME_MAX - tail.size()) + tail;
    }
    groups[g].name = name;
  }

  SplitModules out;
  for (size_t g = 0; g < groups.size(); g++) {
    const Group& grp = groups[g];
    if (!grp.root && grp.segments.empty()) continue;
    ObjModule m;
    m.name = grp.name;
    std::map<uint32_t, uint32_t> new_segment;  // old -> new index
    bool has_vector = false;
    for (uint32_t old : grp.segments) {
      new_segment[old] = static_cast<uint32_t>(m.segments.size());
      m.segments.push_back(mod.segments[old]);
      has_vector |= is_vector(mod.segments[old]);
    }
    if (grp.root && has_vector) m.directives = mod.directives;

    // Symbols: definitions by segment, then absolute ones (root only), then
    // the references this group's items make.
    std::map<std::string, uint32_t> index;
    auto add = [&](const ObjSymbol& s) {
      index.emplace(s.name, static_cast<uint32_t>(m.symbols.size()));
      m.symbols.push_back(s);
    };
    for (uint32_t old : grp.segments) {
      if (named_segments.count(old)) {
        ObjSymbol s;
        s.name = segment_symbol(mod, old);
        s.kind = SymKind::Def;
        s.segment = new_segment[old];
        add(s);
      }
      for (const ObjSymbol& s : mod.symbols)
        if (s.kind == SymKind::Def && s.segment == old) {
          ObjSymbol d = s;
          d.segment = new_segment[old];
          add(d);
        }
    }
    if (grp.root)
      for (const ObjSymbol& s : mod.symbols)
        if (s.kind == SymKind::Abs) add(s);
    auto ref = [&](const std::string& name) {
      auto it = index.find(name);
      if (it != index.end()) return it->second;
      ObjSymbol s;
      s.name = name;
      s.kind = SymKind::Ref;
      add(s);
      return index[name];
    };
    for (ObjSegment& seg : m.segments)
      for (ObjReloc& r : seg.relocs) {
        if (r.to_symbol) {
          r.ref = ref(mod.symbols.at(r.ref).name);
        } else if (auto it = new_segment.find(r.ref); it != new_segment.end()) {
          r.ref = it->second;
        } else {
          r.to_symbol = true;
          r.ref = ref(segment_symbol(mod, r.ref));
        }
      }
    if (grp.root)
      out.root = std::move(m);
    else
      out.sections.push_back(std::move(m));
  }
  return out;
}
