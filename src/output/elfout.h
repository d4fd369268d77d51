// The ELF output (-felf, -fihx_elf): the linked program as a 32-bit
// little-endian MSP430 executable for debuggers, simulators and the LLVM
// tools, with sections named after the areas, a symbol table and, when the
// objects carry debug records, DWARF line tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One section of the file as the link gives it.
struct ElfOutSection {
  std::string name;
  uint32_t type = 0;   // SHT_PROGBITS or SHT_NOBITS
  uint32_t flags = 0;  // SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR
  uint32_t address = 0;
  uint32_t size = 0;
  const void* area = nullptr;  // the Area it shows, for placing symbols
};

// A created procedure of the compressor: where it lies after the run.
struct ElfCreatedProc {
  uint32_t address = 0;
  uint32_t size = 0;
};

// The sections of the image: every run of used bytes of each area that is not
// RAM as PROGBITS, RAM areas as NOBITS, sorted by address.
std::vector<ElfOutSection> elf_image_sections();
// The created procedures of a compressed program, in address order.
std::vector<ElfCreatedProc> elf_created_procs();
// The writer's run state: the .elf file, handed over by the driver.
struct ElfState {
  FILE* out = nullptr;
  std::string name;
};
extern ElfState elf_state;

void elf_reset();  // also closes a file not yet written
void elf_set_output(FILE* out, const std::string& name);
void elf_close_output();

// The whole file.  Reads the debug records, so it runs before the .dbg
// writer moves them in place.
std::vector<uint8_t> elf_image();
// Writes the file and closes it; a failed write is a counted error naming
// the file.
void elf_write();
