#include "elfread.h"

#include <cstring>

namespace {

[[noreturn]] void fail(const ElfObject& obj, const std::string& what) {
  throw ImportError(obj.path + ": " + what);
}

uint16_t rd16(const std::vector<uint8_t>& b, uint64_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t rd32(const std::vector<uint8_t>& b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// True when [offset, offset + size) lies inside the file; 64-bit sums so that
// huge stated values cannot wrap around.
bool in_file(const ElfObject& obj, uint64_t offset, uint64_t size) {
  return offset <= obj.image.size() && size <= obj.image.size() - offset;
}

// A NUL-terminated string at `at` inside string table section `strtab`.
std::string read_string(const ElfObject& obj, uint32_t strtab, uint32_t at, const char* what) {
  if (strtab >= obj.sections.size() || obj.sections[strtab].type != ELF_SHT_STRTAB)
    fail(obj, std::string(what) + ": string table index " + std::to_string(strtab) +
                  " is not a string table");
  const ElfSection& s = obj.sections[strtab];
  if (at >= s.size)
    fail(obj, std::string(what) + ": name offset " + std::to_string(at) +
                  " lies outside its string table");
  const uint8_t* base = obj.image.data() + s.offset;
  const void* end = std::memchr(base + at, 0, s.size - at);
  if (!end) fail(obj, std::string(what) + ": name is not terminated inside its string table");
  return std::string(reinterpret_cast<const char*>(base + at));
}

}  // namespace

bool elf_is_elf(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
         bytes[3] == 'F';
}

const uint8_t* elf_section_data(const ElfObject& obj, uint32_t index) {
  return obj.image.data() + obj.sections.at(index).offset;
}

ElfObject elf_parse(const std::string& path, std::vector<uint8_t> bytes) {
  ElfObject obj;
  obj.path = path;
  obj.image = std::move(bytes);
  const auto& b = obj.image;

  if (!elf_is_elf(b)) fail(obj, "not an ELF file");
  if (b.size() < 52) fail(obj, "truncated ELF header");
  if (b[4] != 1) fail(obj, "not a 32-bit ELF file");
  if (b[5] != 1) fail(obj, "not a little-endian ELF file");
  if (b[6] != 1) fail(obj, "unknown ELF version " + std::to_string(b[6]));
  uint16_t e_type = rd16(b, 16);
  uint16_t e_machine = rd16(b, 18);
  if (e_machine != ELF_EM_MSP430)
    fail(obj, "not an MSP430 object (machine " + std::to_string(e_machine) + ")");
  if (e_type != ELF_ET_REL)
    fail(obj, "not a relocatable object (ELF type " + std::to_string(e_type) + ")");
  uint32_t e_shoff = rd32(b, 32);
  uint16_t e_shentsize = rd16(b, 46);
  uint16_t e_shnum = rd16(b, 48);
  uint16_t e_shstrndx = rd16(b, 50);
  if (e_shoff == 0 || e_shnum == 0) fail(obj, "no section headers");
  if (e_shentsize != 40) fail(obj, "unexpected section header size " + std::to_string(e_shentsize));
  if (!in_file(obj, e_shoff, uint64_t(e_shnum) * 40)) fail(obj, "section headers lie outside the file");
  if (e_shstrndx == ELF_SHN_XINDEX || e_shstrndx >= e_shnum)
    fail(obj, "bad section name table index " + std::to_string(e_shstrndx));

  obj.sections.resize(e_shnum);
  std::vector<uint32_t> name_offsets(e_shnum);
  for (uint32_t i = 0; i < e_shnum; i++) {
    uint64_t h = e_shoff + uint64_t(i) * 40;
    ElfSection& s = obj.sections[i];
    name_offsets[i] = rd32(b, h);
    s.type = rd32(b, h + 4);
    s.flags = rd32(b, h + 8);
    s.offset = rd32(b, h + 16);
    s.size = rd32(b, h + 20);
    s.link = rd32(b, h + 24);
    s.info = rd32(b, h + 28);
    s.align = rd32(b, h + 32);
    s.entsize = rd32(b, h + 36);
    // An inactive section's other fields mean nothing, but a name can still
    // make a reader look for it (".debug_line", a string section): with no
    // bytes it has none to read past the file.
    if (s.type == ELF_SHT_NULL) {
      s.offset = 0;
      s.size = 0;
    }
    if (s.type != ELF_SHT_NOBITS && s.type != ELF_SHT_NULL && !in_file(obj, s.offset, s.size))
      fail(obj, "section " + std::to_string(i) + " lies outside the file");
  }
  // The sections of an object never share file bytes.  Many sections that
  // all point at the same block would each be converted in full, so the
  // output and the memory used would grow without bound against the file;
  // taken together they must fit in the file.
  uint64_t claimed = 0;
  for (const ElfSection& s : obj.sections)
    if (s.type != ELF_SHT_NOBITS && s.type != ELF_SHT_NULL) claimed += s.size;
  if (claimed > b.size())
    fail(obj, "sections share file data (" + std::to_string(claimed) + " bytes of sections in a file of " +
                  std::to_string(b.size()) + " bytes)");
  for (uint32_t i = 1; i < e_shnum; i++)
    obj.sections[i].name = read_string(obj, e_shstrndx, name_offsets[i], "section header");

  // The symbol table.
  uint32_t symtab = 0;
  for (uint32_t i = 1; i < e_shnum; i++) {
    const ElfSection& s = obj.sections[i];
    if (s.type == ELF_SHT_SYMTAB_SHNDX) fail(obj, "extended section indexes are not supported");
    if (s.type != ELF_SHT_SYMTAB) continue;
    if (symtab) fail(obj, "more than one symbol table");
    symtab = i;
  }
  if (symtab) {
    const ElfSection& st = obj.sections[symtab];
    if (st.entsize != 16 || st.size % 16 != 0) fail(obj, "malformed symbol table");
    uint32_t n = st.size / 16;
    obj.symbols.resize(n);
    for (uint32_t k = 0; k < n; k++) {
      uint64_t at = uint64_t(st.offset) + uint64_t(k) * 16;
      ElfSymbol& sym = obj.symbols[k];
      uint32_t name = rd32(b, at);
      sym.value = rd32(b, at + 4);
      sym.size = rd32(b, at + 8);
      sym.bind = b[at + 12] >> 4;
      sym.type = b[at + 12] & 0xf;
      sym.shndx = rd16(b, at + 14);
      // Entry 0 is the null symbol whatever the file holds there; a
      // relocation that names it refers to no symbol at all.
      if (k == 0) {
        sym = ElfSymbol{};
        continue;
      }
      sym.name = read_string(obj, st.link, name, "symbol table");
      if (sym.shndx == ELF_SHN_XINDEX) fail(obj, "extended section indexes are not supported");
      if (sym.shndx != ELF_SHN_UNDEF && sym.shndx < ELF_SHN_LORESERVE && sym.shndx >= e_shnum)
        fail(obj, "symbol '" + sym.name + "' names section " + std::to_string(sym.shndx) +
                      ", which does not exist");
    }
  }

  // Relocations, attached to the sections they patch.
  obj.relocs.resize(e_shnum);
  for (uint32_t i = 1; i < e_shnum; i++) {
    const ElfSection& s = obj.sections[i];
    if (s.type != ELF_SHT_RELA && s.type != ELF_SHT_REL) continue;
    if (s.info == 0 || s.info >= e_shnum)
      fail(obj, "relocation section " + s.name + " applies to no valid section");
    const ElfSection& target = obj.sections[s.info];
    // Of the debug information only the line table is imported (and, for
    // its file names, the compilation directory of each unit).  Relocations
    // of those that this reader cannot take cost the source lines, not the
    // import: the line reader then finds no address it can place.  The
    // marks of the interrupt-only intrinsics (.norvel.on_exit) are read as
    // strictly as loaded sections: import.cpp checks their places.
    bool debug = !(target.flags & ELF_SHF_ALLOC) && target.name != ".norvel.on_exit";
    if (debug && target.name != ".debug_line" && target.name != ".debug_info") continue;
    auto refuse = [&](const std::string& why) {
      if (!debug) fail(obj, why);
      obj.relocs[s.info].clear();
    };
    if (s.type == ELF_SHT_REL) {
      refuse("relocation section " + s.name + " has the REL form; only RELA is supported");
      continue;
    }
    if (s.entsize != 12 || s.size % 12 != 0) {
      refuse("malformed relocation section " + s.name);
      continue;
    }
    if (s.link != symtab || symtab == 0) {
      refuse("relocation section " + s.name + " does not use the symbol table");
      continue;
    }
    uint32_t n = s.size / 12;
    for (uint32_t k = 0; k < n; k++) {
      uint64_t at = uint64_t(s.offset) + uint64_t(k) * 12;
      ElfReloc r;
      r.offset = rd32(b, at);
      uint32_t info = rd32(b, at + 4);
      r.type = info & 0xff;
      r.symbol = info >> 8;
      r.addend = static_cast<int32_t>(rd32(b, at + 8));
      if (r.symbol >= obj.symbols.size()) {
        refuse("relocation in " + s.name + " names symbol " + std::to_string(r.symbol) + ", which does not exist");
        break;
      }
      obj.relocs[s.info].push_back(r);
    }
  }
  return obj;
}

const char* elf_reloc_name(uint32_t type) {
  switch (type) {
    case R_MSP430_NONE: return "R_MSP430_NONE";
    case R_MSP430_32: return "R_MSP430_32";
    case R_MSP430_10_PCREL: return "R_MSP430_10_PCREL";
    case R_MSP430_16: return "R_MSP430_16";
    case R_MSP430_16_PCREL: return "R_MSP430_16_PCREL";
    case R_MSP430_16_BYTE: return "R_MSP430_16_BYTE";
    case R_MSP430_16_PCREL_BYTE: return "R_MSP430_16_PCREL_BYTE";
    case R_MSP430_2X_PCREL: return "R_MSP430_2X_PCREL";
    case R_MSP430_RL_PCREL: return "R_MSP430_RL_PCREL";
    case R_MSP430_8: return "R_MSP430_8";
    case R_MSP430_SYM_DIFF: return "R_MSP430_SYM_DIFF";
    default: return nullptr;
  }
}
