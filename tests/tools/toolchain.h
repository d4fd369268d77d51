// Helpers of the tool-chain tests: the importer, the C run-time and the
// norvel-cc driver of this build, Intel HEX images, map symbols, and runs in
// mspdebug's simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace toolchain {

inline std::string import_binary() { return NORVEL_IMPORT_BINARY; }
inline std::string runtime_dir() { return NORVEL_RUNTIME_DIR; }
inline std::string norvel_cc() { return NORVEL_CC; }
// norvel-run as the build configures it, beside norvel-cc.
inline std::string norvel_run() {
  std::string cc = NORVEL_CC;
  return cc.substr(0, cc.find_last_of('/') + 1) + "norvel-run";
}
inline std::string source_dir() { return NORVEL_SOURCE_DIR; }
inline std::string examples_dir() { return source_dir() + "/examples/c"; }

inline bool have_compilers() { return have_program("clang") && have_program("llvm-mc"); }

inline RunResult import(const std::vector<std::string>& args, const std::string& dir) {
  return run_program(import_binary(), args, dir);
}

// Assembles `source` (written to dir/name.s) into dir/name.elf.
inline RunResult assemble(const ScratchDir& dir, const std::string& name, const std::string& source) {
  dir.write(name + ".s", source);
  return run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", name + ".s", "-o", name + ".elf"},
                     dir.path());
}

// An Intel HEX file as address -> byte, so that two images compare whole.
inline std::map<uint32_t, uint8_t> parse_ihex(const std::string& text, std::string* error = nullptr) {
  std::map<uint32_t, uint8_t> image;
  std::istringstream in(text);
  std::string line;
  uint32_t upper = 0;
  auto byte_at = [&](size_t i) { return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16)); };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ':' || line.size() < 11) {
      if (error) *error = "bad record: " + line;
      return {};
    }
    uint8_t count = byte_at(0);
    uint32_t addr = (byte_at(1) << 8) | byte_at(2);
    uint8_t type = byte_at(3);
    if (line.size() < 11 + 2u * count) {
      if (error) *error = "short record: " + line;
      return {};
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < 5u + count; i++) sum = static_cast<uint8_t>(sum + byte_at(i));
    if (sum != 0) {
      if (error) *error = "checksum: " + line;
      return {};
    }
    if (type == 0)
      for (uint8_t i = 0; i < count; i++) image[upper + addr + i] = byte_at(4 + i);
    else if (type == 4 && count == 2)
      upper = static_cast<uint32_t>((byte_at(4) << 8) | byte_at(5)) << 16;
    else if (type == 1)
      break;
  }
  return image;
}

// The address of a global symbol in a map file ("       C006  __crt_start").
inline std::optional<uint32_t> map_symbol(const std::string& map, const std::string& name) {
  std::istringstream in(map);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string addr, sym, extra;
    if (!(words >> addr >> sym) || (words >> extra) || sym != name) continue;
    if (addr.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    return static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return std::nullopt;
}

struct SimRun {
  bool halted = false;
  int exit_status = -1;  // as the program left it in __exit_status
  int run_status = -1;   // norvel-run's own exit status
  std::map<std::string, std::vector<uint8_t>> memory;
  std::string log;  // everything norvel-run printed
};

// Runs dir/base.hex in mspdebug's simulator until __crt_halt and reads the
// given symbols ("name:bytes").  norvel-run exits with the program's status
// (0..123) when it halted, 124 when it did not, 125 when it could not run.
inline SimRun simulate(const std::string& dir, const std::string& base, const std::vector<std::string>& symbols,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {norvel_run()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(base);
  args.insert(args.end(), symbols.begin(), symbols.end());
  RunResult r = run_program("bash", args, dir, {}, 240);
  SimRun out;
  out.log = r.out + r.err;
  out.run_status = r.status;
  if (r.status < 0 || r.status > 123 || r.out.rfind("exit ", 0) != 0) return out;
  out.halted = true;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "exit") {
      words >> out.exit_status;
      continue;
    }
    std::string b;
    std::vector<uint8_t> bytes;
    while (words >> b) bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    out.memory[first] = bytes;
  }
  return out;
}

inline uint16_t word_at(const std::vector<uint8_t>& bytes, size_t at) {
  return at + 1 < bytes.size() ? static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)) : 0xffff;
}

}  // namespace toolchain
