// Reading the device description files of the msp430mcu package.
//
// Each device has a directory <dir>/<device>/ with two small linker-script
// files: memory.x, the memory map
//
//     MEMORY {
//       ram (wx)         : ORIGIN = 0x0200, LENGTH = 0x0200 /* END=0x0400 */
//       rom (rx)         : ORIGIN = 0xc000, LENGTH = 0x3fe0
//       vectors          : ORIGIN = 0xffe0, LENGTH = 0x0020
//     }
//     REGION_ALIAS("REGION_TEXT", rom);
//     PROVIDE (__infoa = 0x10c0);
//
// and periph.x, the addresses of the peripheral registers that the C headers
// declare as external symbols (`__P1OUT = 0x0021;`).  Only this subset of
// the linker-script language is accepted: MEMORY blocks, REGION_ALIAS,
// PROVIDE and plain assignments of numbers.  Anything else is an error that
// names the file and line, so that a file the reader does not understand is
// never half-read into a wrong layout.
//
// The reader is bounded: files above 1 MiB, names above 64 characters,
// numbers above 32 bits, more than 64 regions or 16384 symbols are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DeviceRegion {
  std::string name;
  uint32_t origin = 0;
  uint32_t length = 0;
};

struct DeviceSymbol {
  std::string name;
  uint32_t value = 0;
};

// What one script file states.
struct DeviceScript {
  std::vector<DeviceRegion> regions;
  std::vector<DeviceSymbol> symbols;  // assignments and PROVIDEs, in file order
  std::vector<std::pair<std::string, std::string>> aliases;  // REGION_ALIAS(alias, region)
  int memory_blocks = 0;
};

// The layout of one device, as norvel-cc and the device tool use it.
enum class Multiplier { None, Mpy16, Mpy32, F5 };

struct Device {
  std::string name;
  DeviceRegion rom, ram, vectors, infomem;
  std::vector<DeviceRegion> info_segments;  // infoa .. infod, those present
  std::vector<DeviceSymbol> peripherals;
  Multiplier multiplier = Multiplier::None;
};

constexpr size_t DEVICE_FILE_MAX = 1u << 20;
constexpr size_t DEVICE_NAME_MAX = 64;
constexpr size_t DEVICE_REGIONS_MAX = 64;
constexpr size_t DEVICE_SYMBOLS_MAX = 16384;

// Parses the text of memory.x or periph.x.  On failure returns false and
// sets `error` to "<file>(<line>): <what>".
bool device_parse_script(const std::string& file, const std::string& text, DeviceScript& out,
                         std::string& error);

// Reads <dir>/<name>/memory.x and periph.x and derives the layout: the
// regions rom, ram and vectors must exist with a non-zero length inside the
// 64 KiB address space, and the vector table must end at 0x10000.
bool device_load(const std::string& dir, const std::string& name, Device& out, std::string& error);

// The device names of <dir> (its subdirectories holding a memory.x), sorted.
std::vector<std::string> device_list(const std::string& dir);

// Up to `count` names of `known` closest to `name` by edit distance.
std::vector<std::string> device_closest(const std::string& name, const std::vector<std::string>& known,
                                        size_t count);

// The default device directory: $NORVEL_DEVICE_DIR, else the msp430mcu one.
std::string device_default_dir();

const char* device_multiplier_name(Multiplier m);  // none, 16bit, 32bit, f5series (clang's -mhwmult)
