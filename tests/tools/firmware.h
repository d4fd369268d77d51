// Helpers of the firmware tests: norvel-cc with a device, and runs in
// mspdebug's simulator with its peripheral models attached (the Timer_A
// model raises the timer interrupts, the tracer records every peripheral
// access and triggers interrupts, the hardware-multiplier model answers at
// 0x0130), breakpoints at named symbols and the cycle counts between them.
#pragma once

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "toolchain.h"

namespace toolchain {

inline std::string device_binary() {
  std::string imp = import_binary();
  return imp.substr(0, imp.find_last_of('/') + 1) + "norvel-device";
}
inline std::string device_dir() { return "/usr/msp430/lib/ldscripts"; }
inline bool have_device_files() { return file_exists(device_dir() + "/msp430g2553/memory.x"); }
inline bool have_firmware_tools() { return have_compilers() && have_device_files(); }

inline RunResult norvel_cc_run(const std::vector<std::string>& args, const std::string& dir) {
  return run_program(norvel_cc(), args, dir, {}, 240);
}

struct FirmwareRun {
  bool halted = false;
  int exit_status = -1;
  std::map<uint32_t, uint8_t> memory;  // every byte the dumps showed
  std::vector<unsigned long> cycles;   // MCLK counts printed by the tracer, in order
  std::vector<std::string> io;         // the tracer's history: "write.b 0x0021 0x01", "irq 9"
  std::string log;

  uint16_t word(uint32_t at) const {
    auto lo = memory.find(at), hi = memory.find(at + 1);
    return lo == memory.end() || hi == memory.end() ? 0xFFFF : static_cast<uint16_t>(lo->second | (hi->second << 8));
  }
  uint32_t dword(uint32_t at) const { return word(at) | (uint32_t(word(at + 2)) << 16); }
};

// Runs dir/base.hex from __crt_start to __crt_halt.  `setup` are simio
// commands given before the run; `dumps` are "symbol:bytes" to read after
// it; `between` are pairs of symbols: for each, the run stops at the first,
// the tracer's counter is cleared, the run goes on to the second and the
// cycles in between are recorded (in FirmwareRun::cycles).
inline FirmwareRun simulate_firmware(const std::string& dir, const std::string& base,
                                     const std::vector<std::string>& setup,
                                     const std::vector<std::string>& dumps,
                                     const std::vector<std::pair<std::string, std::string>>& between = {}) {
  FirmwareRun out;
  std::string map = read_file(dir + "/" + base + ".mp");
  auto addr = [&](const std::string& name) {
    auto a = map_symbol(map, name);
    if (!a) ADD_FAILURE() << "no symbol " << name << " in the map";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", a.value_or(0));
    return std::string(buf);
  };
  std::vector<std::string> cmds = {"prog " + base + ".hex", "simio add tracer tr 4096"};
  cmds.insert(cmds.end(), setup.begin(), setup.end());
  cmds.push_back("set PC " + addr("__crt_start"));
  std::vector<size_t> empty;  // pairs whose two symbols coincide: 0 cycles
  std::string stopped_at;     // a run from a breakpoint address steps past it
  for (size_t k = 0; k < between.size(); k++) {
    const auto& [from, to] = between[k];
    if (addr(from) == addr(to)) {
      empty.push_back(k);
      continue;
    }
    if (addr(from) != stopped_at) {
      cmds.push_back("setbreak " + addr(from));
      cmds.push_back("run");
      cmds.push_back("delbreak");
    }
    stopped_at = addr(to);
    cmds.push_back("simio config tr clear");
    cmds.push_back("setbreak " + addr(to));
    cmds.push_back("run");
    cmds.push_back("delbreak");
    cmds.push_back("simio info tr");
  }
  cmds.push_back("simio config tr clear");
  cmds.push_back("setbreak " + addr("__crt_halt"));
  cmds.push_back("run");
  cmds.push_back("simio info tr");
  cmds.push_back("md " + addr("__exit_status") + " 2");
  for (const std::string& d : dumps) {
    std::string name = d.substr(0, d.find(':'));
    std::string len = d.find(':') == std::string::npos ? "2" : d.substr(d.find(':') + 1);
    cmds.push_back("md " + addr(name) + " " + len);
  }
  std::vector<std::string> args = {"-c", "timeout 200 mspdebug -n sim \"$@\" 2>&1", "sh"};
  args.insert(args.end(), cmds.begin(), cmds.end());
  RunResult r = run_program("sh", args, dir, {}, 240);
  out.log = r.out + r.err;
  std::istringstream in(out.log);
  std::string line, last_pc;
  bool history = false;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (line.find("( PC: ") != std::string::npos) last_pc = line.substr(line.find("( PC: ") + 6, 5);
    if (first == "MCLK:") {
      unsigned long c = 0;
      w >> c;
      out.cycles.push_back(c);
      history = false;
    } else if (line.find("IO event history") != std::string::npos) {
      history = true;
      out.io.clear();
    } else if (line.size() > 8 && line[0] == ' ' && line.find(':') != std::string::npos && line.find('|') != std::string::npos) {
      // "    00206: 2a 00 37 00 ... |*.7.|"
      std::string at = first.substr(0, first.size() - 1);
      if (at.find_first_not_of("0123456789abcdef") != std::string::npos || first.back() != ':') continue;
      uint32_t a = static_cast<uint32_t>(std::stoul(at, nullptr, 16));
      std::string body = line.substr(line.find(':') + 1, line.find('|') - line.find(':') - 1);
      std::istringstream bytes(body);
      std::string b;
      while (bytes >> b && b.size() == 2) out.memory[a++] = static_cast<uint8_t>(std::stoul(b, nullptr, 16));
    } else if (history && first.size() > 1 && first.back() == ':' && std::isdigit(static_cast<unsigned char>(first[0]))) {
      // "       15082: write.b => 0x0021 0x00", "       15262: irq handle 9"
      std::string kind, arrow, a, v;
      w >> kind;
      if (kind == "irq") {
        w >> arrow >> a;  // "irq handle 9"
        out.io.push_back("irq " + a);
      } else if (kind.rfind("write", 0) == 0) {
        w >> arrow >> a >> v;
        out.io.push_back(kind + " " + a + " " + v);
      }
    }
  }
  for (size_t k : empty)
    if (k <= out.cycles.size()) out.cycles.insert(out.cycles.begin() + static_cast<long>(k), 0);
  auto halt = map_symbol(map, "__crt_halt");
  out.halted = halt && !last_pc.empty() && std::stoul(last_pc, nullptr, 16) == *halt;
  if (auto st = map_symbol(map, "__exit_status")) out.exit_status = out.word(*st);
  return out;
}

inline uint32_t symbol_of(const std::string& dir, const std::string& base, const std::string& name) {
  auto a = map_symbol(read_file(dir + "/" + base + ".mp"), name);
  EXPECT_TRUE(a.has_value()) << name;
  return a.value_or(0);
}

}  // namespace toolchain
