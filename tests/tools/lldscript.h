// The replay of norvel's layout as an ld.lld linker script, shared by the
// tests that link the same ELF objects with both linkers and compare the
// images byte for byte (tests/e2e/c_lld_test.cpp, c_firmware_test.cpp).
//
// The script is derived from the imported objects themselves: every area
// record is followed by a "; section <name>" comment naming the ELF section
// it came from, and norvel's layout is simple enough to replay: areas in
// order of first appearance, data and lit at their -b addresses, every other
// relocatable area after the one before it, segments packed in link order;
// interrupt vectors at their slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "toolchain.h"

namespace toolchain {

// Where the layout puts RAM, flash and the stack, and how the vectors are
// numbered (vector_table 0: slot N at 0xFFE0 + 2N; otherwise the byte offset
// N from vector_table).  prologue goes before SECTIONS (INCLUDE lines).
struct LldLayout {
  uint32_t ram = 0x0200, flash = 0x1100, stack = 0x0A00;
  uint32_t vector_table = 0;
  std::string prologue;
};

struct Segment {
  std::string area, section;  // section: empty for literals the importer made
  uint32_t size = 0, flags = 0;
  std::string elf;            // the ELF file the module came from
};

// The segments of one norvel module, in record order.
inline std::vector<Segment> module_segments(const std::string& text, const std::string& elf) {
  std::vector<Segment> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string tag;
    w >> tag;
    if (tag == "A") {
      Segment s;
      std::string word;
      w >> s.area >> word >> std::hex >> s.size >> word >> s.flags;
      s.elf = elf;
      out.push_back(s);
    } else if (tag == ";" && !out.empty() && line.rfind("; section ", 0) == 0) {
      out.back().section = line.substr(10);
    }
  }
  return out;
}

// The modules of an archive by module name.
inline std::map<std::string, std::string> archive_modules(const std::string& lib) {
  std::map<std::string, std::string> out;
  std::istringstream in(lib);
  std::string line, current, name;
  while (std::getline(in, line)) {
    if (line == ".start") {
      current.clear();
      name.clear();
    } else if (line == ".end") {
      out[name] = current;
    } else {
      if (line.rfind("M ", 0) == 0) name = line.substr(2);
      current += line + "\n";
    }
  }
  return out;
}

// The modules norvel took from the library, from the map's file list.
inline std::vector<std::string> library_modules(const std::string& map) {
  // "<library>\t[ a, b, c ]", and when the list is long, further lines
  // "[ d, e ]".
  std::vector<std::string> out;
  size_t at = map.find("<library>\t[ ");
  if (at == std::string::npos) return out;
  std::istringstream lines(map.substr(at + 10));
  std::string line;
  while (std::getline(lines, line) && line.rfind("[ ", 0) == 0) {
    size_t end = line.find(" ]");
    std::istringstream in(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    std::string name;
    while (std::getline(in, name, ',')) {
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (!name.empty()) out.push_back(name);
    }
  }
  return out;
}

inline std::string hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// Replays norvel's layout and writes the equivalent ld.lld script.
inline std::string linker_script(const std::vector<Segment>& segs, const LldLayout& layout = {}) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Segment*>> by_area;
  for (const Segment& s : segs) {
    if (!by_area.count(s.area)) order.push_back(s.area);
    by_area[s.area].push_back(&s);
  }
  std::map<std::string, uint32_t> seg_addr;  // per segment index
  std::ostringstream script, symbols;
  script << "SECTIONS {\n";
  uint32_t pool = 0;
  std::map<const Segment*, uint32_t> addr;
  for (const std::string& area : order) {
    const auto& list = by_area[area];
    if (list.front()->flags & 0x08) {  // the vector table overlays at 0xFFE0
      for (const Segment* s : list) addr[s] = 0xFFE0;
      continue;
    }
    if (area == "data") pool = layout.ram;
    if (area == "lit") pool = layout.flash;
    pool = (pool + 1) & ~1u;
    for (const Segment* s : list) {
      addr[s] = pool;
      pool += s->size;
    }
    symbols << "  __" << area << "_end = " << hex4(pool) << ";\n";
  }
  int n = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    const Segment& s = segs[i];
    if (s.section.empty()) continue;
    // An initialised-data section is an idata segment (its load address)
    // followed by a data segment (its run address) of the same section.
    auto pair_of = [&](size_t k) {
      return k + 1 < segs.size() && segs[k].area == "idata" && segs[k + 1].area == "data" &&
             segs[k].section == segs[k + 1].section && segs[k].elf == segs[k + 1].elf;
    };
    if (i > 0 && pair_of(i - 1)) continue;
    uint32_t vma = addr[&s], lma = vma;
    if (pair_of(i)) vma = addr[&segs[i + 1]];
    if (s.area == "vector" || s.area == "vectors") {
      // The numbering of the device headers: a byte offset into the
      // device's table; without a device table, a slot at 0xFFE0.
      if (s.section == "__reset_vector") vma = 0xFFFE;
      else if (s.section.rfind("__interrupt_vector_", 0) == 0)
        vma = layout.vector_table ? layout.vector_table + static_cast<uint32_t>(std::stoul(s.section.substr(19)))
                                  : 0xFFE0 + 2 * static_cast<uint32_t>(std::stoul(s.section.substr(19)));
      lma = vma;
    }
    // SUBALIGN(2): the layout keeps 2-byte alignment only (MSP430 code needs
    // no more), while the assembler marks code sections 4-aligned.
    script << "  .s" << n++ << " " << hex4(vma) << " : AT(" << hex4(lma) << ") SUBALIGN(2) { " << s.elf << "(" << s.section
           << ") }\n";
  }
  script << symbols.str() << "  __stack_top = " << hex4(layout.stack) << ";\n}\n";
  return layout.prologue + script.str();
}

// Compares two Intel HEX images byte for byte; the first differences
// become test failures, and the result tells whether there were none.
inline bool same_ihex(const std::string& ours_text, const std::string& theirs_text) {
  std::string error;
  auto ours = parse_ihex(ours_text, &error);
  EXPECT_TRUE(error.empty()) << error;
  auto theirs = parse_ihex(theirs_text, &error);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_FALSE(ours.empty());
  int shown = 0;
  for (auto a = ours.begin(), b = theirs.begin(); (a != ours.end() || b != theirs.end()) && shown < 8;) {
    if (b == theirs.end() || (a != ours.end() && a->first < b->first)) {
      ADD_FAILURE() << "only norvel writes " << hex4(a->first);
      ++a, ++shown;
    } else if (a == ours.end() || b->first < a->first) {
      ADD_FAILURE() << "only ld.lld writes " << hex4(b->first);
      ++b, ++shown;
    } else {
      if (a->second != b->second) {
        ADD_FAILURE() << "byte at " << hex4(a->first) << ": norvel " << int(a->second) << ", ld.lld " << int(b->second);
        ++shown;
      }
      ++a, ++b;
    }
  }
  return shown == 0 && !ours.empty();
}

}  // namespace toolchain
