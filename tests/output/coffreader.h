// A reader for the COFF files norvel writes, written from the file format
// alone so that tests check the writer against an independent parse.  It
// validates the frame (sizes, offsets, counts) as it goes and records every
// problem in `errors` instead of trusting the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace coffreader {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. There is no bounds check here; the caller must know the bytes exist.
inline uint32_t u16(const uint8_t* p) {
  return p[0] | (p[1] << 8);
}
inline uint32_t u32(const uint8_t* p) {
  // The cast covers the top byte because a value of 0x80 or more shifted left by 24 does not fit a
  // signed int, the type p[3] is promoted to.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Section {
  std::string name;
  uint32_t paddr = 0, vaddr = 0, size = 0, scnptr = 0, relptr = 0, lnnoptr = 0;
  uint32_t nreloc = 0, nlnno = 0, flags = 0;
};

struct Line {
  uint32_t address = 0;  // or symbol index when line is 0
  uint32_t line = 0;
};

// An auxiliary entry kept raw, since its layout depends on the symbol that owns it. Offsets passed
// to the accessors are not checked and must stay within the 18 bytes.
struct Aux {
  uint8_t b[18] = {};
  uint32_t u16at(int off) const { return u16(b + off); }
  uint32_t u32at(int off) const { return u32(b + off); }
  std::string text(int off, int len) const {
    std::string s(reinterpret_cast<const char*>(b + off), len);
    return s.substr(0, s.find('\0'));
  }
};

struct Symbol {
  uint32_t index = 0;  // position in the table, auxiliary entries counted
  std::string name;
  bool long_name = false;  // the name came from the string table
  uint32_t value = 0;
  int16_t section = 0;
  uint32_t type = 0;
  uint32_t sclass = 0;
  std::vector<Aux> aux;
};

struct File {
  uint32_t magic = 0, nsections = 0, timestamp = 0, symptr = 0, nsyms = 0, opthdr = 0, flags = 0;
  uint32_t opt_magic = 0, opt_flags = 0;
  bool opt_rest_zero = true;
  std::vector<Section> sections;
  std::vector<uint8_t> text;  // bytes of the first section
  std::vector<Line> lines;
  std::vector<Symbol> symbols;  // primary entries; aux entries hang on them
  bool has_string_table = false;
  uint32_t string_table_size = 0;
  std::vector<std::string> strings;  // in table order
  std::vector<std::string> errors;

  // Finds a primary entry by table position. An index that lands on an auxiliary entry gives null.
  // The pointer holds as long as `symbols` stays unchanged.
  const Symbol* at_index(uint32_t index) const {
    for (const Symbol& s : symbols)
      if (s.index == index) return &s;
    return nullptr;
  }
  // nth counts matches from zero and drops only on a name match. With nth 1 the first match
  // compares 1 to 0, leaves nth at 0 and is passed over; the second is returned.
  const Symbol* named(const std::string& name, size_t nth = 0) const {
    for (const Symbol& s : symbols)
      if (s.name == name && nth-- == 0) return &s;
    return nullptr;
  }
};

// A truncated header or symbol table ends the parse with what was read so far; after truncated
// section data or a bad string table size, reading goes on.
inline File parse(const std::vector<uint8_t>& data) {
  File f;
  auto need = [&](size_t offset, size_t len, const char* what) {
    if (offset + len > data.size()) {
      f.errors.push_back(std::string("truncated ") + what);
      return false;
    }
    return true;
  };
  if (!need(0, 20, "file header")) return f;
  const uint8_t* p = data.data();
  f.magic = u16(p);
  f.nsections = u16(p + 2);
  f.timestamp = u32(p + 4);
  f.symptr = u32(p + 8);
  f.nsyms = u32(p + 12);
  f.opthdr = u16(p + 16);
  f.flags = u16(p + 18);
  if (!need(20, f.opthdr, "optional header")) return f;
  if (f.opthdr >= 4) {
    f.opt_magic = u16(p + 20);
    f.opt_flags = u16(p + 22);
    for (uint32_t i = 4; i < f.opthdr; ++i)
      if (p[20 + i]) f.opt_rest_zero = false;
  }
  size_t sh = 20 + f.opthdr;
  for (uint32_t i = 0; i < f.nsections; ++i, sh += 40) {
    if (!need(sh, 40, "section header")) return f;
    const uint8_t* s = p + sh;
    Section sec;
    sec.name = std::string(reinterpret_cast<const char*>(s), 8);
    sec.name = sec.name.substr(0, sec.name.find('\0'));
    sec.paddr = u32(s + 8);
    sec.vaddr = u32(s + 12);
    sec.size = u32(s + 16);
    sec.scnptr = u32(s + 20);
    sec.relptr = u32(s + 24);
    sec.lnnoptr = u32(s + 28);
    sec.nreloc = u16(s + 32);
    sec.nlnno = u16(s + 34);
    sec.flags = u32(s + 36);
    f.sections.push_back(sec);
  }
  if (!f.sections.empty()) {
    const Section& t = f.sections[0];
    if (need(t.scnptr, t.size, "section data"))
      f.text.assign(data.begin() + t.scnptr, data.begin() + t.scnptr + t.size);
    // A count of zero skips the check, so an unused lnnoptr cannot raise an error. Entries are 6
    // bytes: a 4-byte address, then a 2-byte line.
    if (t.nlnno && need(t.lnnoptr, 6 * size_t(t.nlnno), "line table"))
      for (uint32_t i = 0; i < t.nlnno; ++i)
        f.lines.push_back(Line{u32(p + t.lnnoptr + 6 * i), u16(p + t.lnnoptr + 6 * i + 4)});
  }
  if (!need(f.symptr, 18 * size_t(f.nsyms), "symbol table")) return f;
  size_t strtab = f.symptr + 18 * size_t(f.nsyms);
  if (strtab + 4 <= data.size()) {
    f.has_string_table = true;
    f.string_table_size = u32(p + strtab);
    // The stored size includes its own four bytes, so a table holding just "abc" has size 8.
    if (strtab + f.string_table_size != data.size())
      f.errors.push_back("string table size does not reach the end of the file");
    else
      for (size_t at = strtab + 4; at < data.size();) {
        std::string s(reinterpret_cast<const char*>(p + at));
        f.strings.push_back(s);
        at += s.size() + 1;
      }
  } else if (strtab != data.size()) {
    f.errors.push_back("bytes after the symbol table");
  }
  for (uint32_t i = 0; i < f.nsyms;) {
    const uint8_t* e = p + f.symptr + 18 * i;
    Symbol s;
    s.index = i;
    // Four zero bytes followed by a nonzero word mean a long name. Eight zero bytes are an empty
    // short name, not offset 0.
    if (u32(e) == 0 && (e[4] | e[5] | e[6] | e[7]) != 0) {
      uint32_t off = u32(e + 4);
      s.long_name = true;
      if (!f.has_string_table || off < 4 || off >= f.string_table_size)
        f.errors.push_back("name offset outside the string table");
      else
        s.name = std::string(reinterpret_cast<const char*>(p + strtab + off));
    } else {
      s.name = std::string(reinterpret_cast<const char*>(e), 8);
      s.name = s.name.substr(0, s.name.find('\0'));
    }
    s.value = u32(e + 8);
    s.section = static_cast<int16_t>(u16(e + 12));
    s.type = u16(e + 14);
    s.sclass = e[16];
    uint32_t naux = e[17];
    // Checked before the copy below, which would otherwise read entries past the table. The symbol
    // itself is then left out.
    if (i + 1 + naux > f.nsyms) {
      f.errors.push_back("auxiliary entries beyond the table");
      break;
    }
    for (uint32_t k = 0; k < naux; ++k) {
      Aux a;
      std::memcpy(a.b, p + f.symptr + 18 * (i + 1 + k), 18);
      s.aux.push_back(a);
    }
    f.symbols.push_back(s);
    // Steps over the auxiliary entries: a symbol at 0 with one of them puts the next at index 2.
    i += 1 + naux;
  }
  return f;
}

}  // namespace coffreader
