// norvel-device: the layout of an MSP430 device for norvel, from the
// msp430mcu device files.
//
//   norvel-device [-L dir] <device> [--info] [--options file] [--symbols file.a]
//   norvel-device [-L dir] --list | --check-all
//
// --info prints the layout as "key value..." lines (the form norvel-cc
// reads):
//
//     device msp430g2553
//     rom 0xc000 0xffdf          first and last address of the flash
//     ram 0x0200 0x03ff
//     vectors 0xffe0 16          table start and number of slots
//     infomem 0x1000 0x10ff
//     multiplier none            clang's -mhwmult value
//     macro __MSP430G2553__      what <msp430.h> selects the header by
//     import --vector-table=0xffe0
//
// --options writes a norvel option file (`norvel @file ...`) with the base
// addresses of the areas (the information-memory sections .infomem,
// .infoa .. .infod included) and the stack top; --symbols writes an archive with
// one module per peripheral register, each an absolute symbol, so a link
// takes only the registers the program names.  With these two a Makefile
// links firmware without norvel-cc:
//
//     norvel-device msp430g2553 --options g2553.opt --symbols g2553.a
//     norvel-import --vector-table=0xffe0 -d obj *.elf
//     norvel @g2553.opt -o fw obj/*.o g2553.a
//
// An unknown device is an error naming the closest known ones.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "devicefile.h"

namespace {

const char* const USAGE =
    "Usage: norvel-device [-L dir] <device> [--info] [--options file] [--symbols file.a]\n"
    "       norvel-device [-L dir] --list | --check-all\n"
    "  -L <dir>        device directory (default $NORVEL_DEVICE_DIR or /usr/msp430/lib/ldscripts)\n"
    "  --info          print the layout (the default when nothing else is asked)\n"
    "  --options <f>   write a norvel option file: area bases and the stack top\n"
    "  --symbols <f>   write an archive of the peripheral registers as absolute symbols\n"
    "  --list          print the names of all devices\n"
    "  --check-all     read every device and print how many were accepted\n";

std::string hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string upper_hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

uint32_t last(const DeviceRegion& r) { return r.origin + r.length - 1; }

std::string info_text(const Device& d) {
  std::string macro = "__";
  for (char c : d.name) macro += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  macro += "__";
  std::string s = "device " + d.name + "\n";
  s += "rom " + hex4(d.rom.origin) + " " + hex4(last(d.rom)) + "\n";
  s += "ram " + hex4(d.ram.origin) + " " + hex4(last(d.ram)) + "\n";
  s += "vectors " + hex4(d.vectors.origin) + " " + std::to_string(d.vectors.length / 2) + "\n";
  if (d.infomem.length) s += "infomem " + hex4(d.infomem.origin) + " " + hex4(last(d.infomem)) + "\n";
  s += "multiplier " + std::string(device_multiplier_name(d.multiplier)) + "\n";
  s += "macro " + macro + "\n";
  s += "peripherals " + std::to_string(d.peripherals.size()) + "\n";
  s += "import --vector-table=" + hex4(d.vectors.origin) + "\n";
  return s;
}

std::string options_text(const Device& d) {
  // data and bss fill RAM from its start; lit, idata, func_lit and text the
  // flash below the vector table; the stack starts at the end of RAM.
  std::string s;
  // RAM gets no high end: the linker then places everything, and the map
  // shows by how much it overflows (norvel-cc reports that per region).
  s += "-bdata:" + hex4(d.ram.origin) + "\n";
  s += "-blit:" + hex4(d.rom.origin) + "." + hex4(last(d.rom)) + "\n";
  s += "-d__stack_top=" + hex4(d.ram.origin + d.ram.length) + "\n";
  // Information memory: constants in a section .infomem or .infoa ...
  // .infod go to the flash segments of that name.
  if (d.infomem.length) s += "-b.infomem:" + hex4(d.infomem.origin) + "." + hex4(last(d.infomem)) + "\n";
  for (const DeviceRegion& r : d.info_segments)
    s += "-b." + r.name + ":" + hex4(r.origin) + "." + hex4(last(r)) + "\n";
  return s;
}

std::string symbols_text(const Device& d) {
  std::string s;
  for (const DeviceSymbol& p : d.peripherals) {
    s += ".start\nXL\nH 0 areas 1 global symbols\nM " + p.name + "\nS " + p.name + " Equ" + upper_hex4(p.value) + "\n.end\n";
  }
  return s;
}

// Writes the files through the linker's output-file unit: each to a
// temporary beside its name, checked, and all renamed into place only once
// every one was written, so a run replaces all its files or none and a link
// planted under a name is replaced, not written through.
bool write_files(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string name, reason;
  for (const auto& [path, text] : files) {
    name = path;
    FILE* f = outfile_try_create(path, OUTPUT_PRODUCT, &reason);
    if (!f) {
      std::cerr << "norvel-device: cannot create " << path << ": " << reason << "\n";
      return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!ok) reason = std::strerror(errno);
    if (!outfile_try_close(f, ok ? &reason : nullptr) || !ok) {
      std::cerr << "norvel-device: cannot write " << path << ": " << reason << "\n";
      return false;
    }
  }
  if (outfile_try_commit(&name, &reason)) return true;
  std::cerr << "norvel-device: cannot write " << name << ": " << reason << "\n";
  return false;
}

bool load(const std::string& dir, const std::string& name, Device& d) {
  std::string error;
  if (device_load(dir, name, d, error)) return true;
  std::vector<std::string> known = device_list(dir);
  bool exists = std::find(known.begin(), known.end(), name) != known.end();
  if (exists) {
    std::cerr << "norvel-device: " << error << "\n";
    return false;
  }
  std::cerr << "norvel-device: unknown device '" << name << "' (no " << dir << "/" << name << "/memory.x)";
  std::vector<std::string> near = device_closest(name, known, 3);
  if (!near.empty()) {
    std::cerr << "; the closest known:";
    for (const std::string& n : near) std::cerr << " " << n;
  }
  std::cerr << "\n";
  return false;
}

int run(int argc, char** argv) {
  std::string dir = device_default_dir(), device, options, symbols;
  bool info = false, list = false, check_all = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "norvel-device: option " << a << " needs a value\n";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (a == "-L") {
      if (!value(dir)) return 1;
    } else if (a.rfind("-L", 0) == 0) {
      dir = a.substr(2);
    } else if (a == "--info") {
      info = true;
    } else if (a == "--options") {
      if (!value(options)) return 1;
    } else if (a == "--symbols") {
      if (!value(symbols)) return 1;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--check-all") {
      check_all = true;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "norvel-device: unknown option " << a << "\n" << USAGE;
      return 1;
    } else if (device.empty()) {
      device = a;
    } else {
      std::cerr << "norvel-device: one device at a time ('" << device << "' and '" << a << "')\n";
      return 1;
    }
  }
  if (list || check_all) {
    std::vector<std::string> names = device_list(dir);
    size_t accepted = 0;
    for (const std::string& n : names) {
      if (list) std::cout << n << "\n";
      if (!check_all) continue;
      Device d;
      std::string error;
      if (device_load(dir, n, d, error))
        accepted++;
      else
        std::cout << "refused " << error << "\n";
    }
    if (check_all) std::cout << accepted << " of " << names.size() << " devices accepted\n";
    return check_all && accepted != names.size() ? 1 : 0;
  }
  if (device.empty()) {
    std::cerr << USAGE;
    return 1;
  }
  // A -mmcu spelling is taken as the device name.
  if (device.rfind("-mmcu=", 0) == 0) device = device.substr(6);
  Device d;
  if (!load(dir, device, d)) return 1;
  std::vector<std::pair<std::string, std::string>> files;
  if (!options.empty()) files.emplace_back(options, options_text(d));
  if (!symbols.empty()) files.emplace_back(symbols, symbols_text(d));
  if (!write_files(files)) return 1;
  if (info || (options.empty() && symbols.empty())) std::cout << info_text(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  diag_prepare_standard_streams();
  diag_install_signal_cleanup();
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norvel-device: " << e.what() << "\n";
  }
  diag_run_cleanups();  // temporaries of files not committed
  return status;
}
