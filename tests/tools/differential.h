// The behaviour-proof harness: one program linked in every compressor
// variant the linker offers (a plain link, -O, and --compress=max when the
// linker accepts it), each image run in mspdebug's simulator within a time
// budget, and the results compared.  The csmith test and the fault-injection
// test use it; the linker binary is a parameter so that the latter can run a
// build with broken checks.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "toolchain.h"

namespace differential {

struct Variant {
  std::string name;                // "plain", "-O", "--compress=max"
  std::vector<std::string> flags;  // linker options
  std::string flash = "0x1100.0xFFDF";
};

// What one image did in the simulator.
struct Run {
  bool linked = false;
  std::string link_log;
  bool halted = false;     // reached __crt_halt within the budget
  bool timed_out = false;  // killed at the end of the budget
  std::vector<uint8_t> result;  // the bytes of the result symbol, then __exit_status
  uint32_t text_size = 0;  // __text_end - __text_start
  std::string sim_log;
};

inline std::vector<std::string> link_args(const std::string& base, const std::vector<std::string>& objects,
                                          const Variant& v) {
  std::vector<std::string> args = {"-L", toolchain::runtime_dir(), "-bdata:0x0200", "-blit:" + v.flash,
                                   "-d__stack_top=0x0A00", "-o", base};
  args.insert(args.end(), v.flags.begin(), v.flags.end());
  args.insert(args.end(), objects.begin(), objects.end());
  return args;
}

// The variants `linker` offers.  --compress=max is probed on a real link:
// a linker that does not know it answers with its usage text.
inline std::vector<Variant> variants(const std::string& linker, const std::string& dir,
                                     const std::vector<std::string>& objects) {
  std::vector<Variant> out = {{"plain", {}}, {"-O", {"-O"}}};
  Variant max{"--compress=max", {"--compress=max"}};
  RunResult probe = run_program(linker, link_args("probe_max", objects, max), dir);
  if (probe.out.find("Usage:") == std::string::npos && probe.err.find("Usage:") == std::string::npos)
    out.push_back(max);
  return out;
}

inline std::string hex4(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(v));
  return b;
}

// Runs dir/base.hex from __crt_start until __crt_halt, at most `seconds`,
// and reads `bytes` bytes at `symbol` and the exit status.
inline Run simulate(const std::string& dir, const std::string& base, const std::string& symbol, unsigned bytes,
                    int seconds) {
  Run r;
  std::string map = read_file(dir + "/" + base + ".mp");
  auto start = toolchain::map_symbol(map, "__crt_start"), halt = toolchain::map_symbol(map, "__crt_halt");
  auto status = toolchain::map_symbol(map, "__exit_status"), at = toolchain::map_symbol(map, symbol);
  auto text_start = toolchain::map_symbol(map, "__text_start"), text_end = toolchain::map_symbol(map, "__text_end");
  if (!start || !halt || !status || !at) {
    r.sim_log = "symbols missing from " + base + ".mp";
    return r;
  }
  if (text_start && text_end) r.text_size = *text_end - *text_start;
  RunResult s = run_program("mspdebug", {"-n", "sim", "prog " + base + ".hex", "set PC " + hex4(*start),
                                          "setbreak " + hex4(*halt), "run", "md " + hex4(*at) + " " + std::to_string(bytes),
                                          "md " + hex4(*status) + " 2"},
                            dir, {}, seconds);
  r.sim_log = s.out + s.err;
  if (s.status == 128 + 9) {
    r.timed_out = true;
    return r;
  }
  // The register dump after the stop holds "( PC: 0c05a)"; the dumps
  // "    0c05a: 2a 00 37 ...  |*.7|".
  std::map<uint32_t, uint8_t> mem;
  std::istringstream in(r.sim_log);
  std::string line;
  uint32_t pc = 0xFFFFFFFF;
  while (std::getline(in, line)) {
    size_t p = line.find("( PC: ");
    if (p != std::string::npos) pc = static_cast<uint32_t>(std::stoul(line.substr(p + 6, 5), nullptr, 16));
    size_t colon = line.find(':');
    if (line.rfind("    ", 0) != 0 || colon == std::string::npos || line.find("( ") != std::string::npos) continue;
    std::string addr = line.substr(0, colon);
    addr.erase(0, addr.find_first_not_of(' '));
    if (addr.empty() || addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    uint32_t a = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    std::istringstream words(line.substr(colon + 1, line.find('|') == std::string::npos ? std::string::npos
                                                                                      : line.find('|') - colon - 1));
    std::string b;
    while (words >> b && b.size() == 2 && b.find_first_not_of("0123456789abcdef") == std::string::npos)
      mem[a++] = static_cast<uint8_t>(std::stoul(b, nullptr, 16));
  }
  r.halted = pc == *halt;
  if (!r.halted) return r;
  for (unsigned i = 0; i < bytes; ++i) r.result.push_back(mem.count(*at + i) ? mem[*at + i] : 0xEE);
  for (unsigned i = 0; i < 2; ++i) r.result.push_back(mem.count(*status + i) ? mem[*status + i] : 0xEE);
  return r;
}

inline Run link_and_run(const std::string& linker, const std::string& dir, const std::vector<std::string>& objects,
                        const Variant& v, const std::string& base, const std::string& symbol, unsigned bytes,
                        int seconds, const std::map<std::string, std::string>& env = {}) {
  Run r;
  RunResult l = run_program(linker, link_args(base, objects, v), dir, env);
  r.link_log = l.out + l.err;
  if (l.status != 0) return r;
  r.linked = true;
  Run s = simulate(dir, base, symbol, bytes, seconds);
  s.linked = true;
  s.link_log = r.link_log;
  return s;
}

inline std::string bytes_text(const std::vector<uint8_t>& b) {
  std::string s;
  char h[4];
  for (uint8_t x : b) {
    std::snprintf(h, sizeof h, "%02x ", x);
    s += h;
  }
  return s;
}

}  // namespace differential
