// A small, careful reader for ELF32 little-endian MSP430 relocatable objects.
//
// Only what the importer needs is decoded: the section headers with their
// names, the symbol table and the RELA relocation sections.  Every offset,
// size, count and index that the file states is checked against the file
// before it is used, so a truncated or hostile file ends in an ImportError
// naming the file and the fault, never in a read past the buffer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The one error type of the importer; its text is the whole message.
struct ImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ELF constants the importer looks at.
enum : uint32_t {
  ELF_SHT_NULL = 0,
  ELF_SHT_PROGBITS = 1,
  ELF_SHT_SYMTAB = 2,
  ELF_SHT_STRTAB = 3,
  ELF_SHT_RELA = 4,
  ELF_SHT_NOTE = 7,
  ELF_SHT_NOBITS = 8,
  ELF_SHT_REL = 9,
  ELF_SHT_INIT_ARRAY = 14,
  ELF_SHT_FINI_ARRAY = 15,
  ELF_SHT_PREINIT_ARRAY = 16,
  ELF_SHT_GROUP = 17,
  ELF_SHT_SYMTAB_SHNDX = 18,

  ELF_SHF_WRITE = 0x1,
  ELF_SHF_ALLOC = 0x2,
  ELF_SHF_EXECINSTR = 0x4,
  ELF_SHF_TLS = 0x400,

  ELF_SHN_UNDEF = 0,
  ELF_SHN_LORESERVE = 0xff00,
  ELF_SHN_ABS = 0xfff1,
  ELF_SHN_COMMON = 0xfff2,
  ELF_SHN_XINDEX = 0xffff,

  ELF_STB_LOCAL = 0,
  ELF_STB_GLOBAL = 1,
  ELF_STB_WEAK = 2,

  ELF_STT_NOTYPE = 0,
  ELF_STT_OBJECT = 1,
  ELF_STT_FUNC = 2,
  ELF_STT_SECTION = 3,
  ELF_STT_FILE = 4,
  ELF_STT_COMMON = 5,
  ELF_STT_TLS = 6,
  ELF_STT_GNU_IFUNC = 10,

  ELF_EM_MSP430 = 105,
  ELF_ET_REL = 1,
};

// MSP430 relocation types (the psABI numbering).
enum : uint32_t {
  R_MSP430_NONE = 0,
  R_MSP430_32 = 1,
  R_MSP430_10_PCREL = 2,
  R_MSP430_16 = 3,
  R_MSP430_16_PCREL = 4,
  R_MSP430_16_BYTE = 5,
  R_MSP430_16_PCREL_BYTE = 6,
  R_MSP430_2X_PCREL = 7,
  R_MSP430_RL_PCREL = 8,
  R_MSP430_8 = 9,
  R_MSP430_SYM_DIFF = 10,
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t offset = 0;  // in the file
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t align = 0;
  uint32_t entsize = 0;
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t bind = 0;
  uint8_t type = 0;
  uint16_t shndx = 0;
};

struct ElfReloc {
  uint32_t offset = 0;  // inside the section the relocations apply to
  uint32_t type = 0;
  uint32_t symbol = 0;  // index into ElfObject::symbols
  int32_t addend = 0;
};

struct ElfObject {
  std::string path;                  // for messages
  std::vector<uint8_t> image;        // the whole file
  std::vector<ElfSection> sections;  // index = ELF section index
  std::vector<ElfSymbol> symbols;    // index = ELF symbol index (0 is the null symbol)
  // relocs[i]: the relocations that apply to section i, in file order.
  std::vector<std::vector<ElfReloc>> relocs;
};

// True when the bytes start with the ELF magic.
bool elf_is_elf(const std::vector<uint8_t>& bytes);

// Parses and checks a whole object; throws ImportError on any fault.
ElfObject elf_parse(const std::string& path, std::vector<uint8_t> bytes);

// The contents of a section that has file data (not NOBITS).
const uint8_t* elf_section_data(const ElfObject& obj, uint32_t index);

const char* elf_reloc_name(uint32_t type);
