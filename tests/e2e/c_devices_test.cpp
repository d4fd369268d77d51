// The devices of the msp430mcu package through norvel-cc -mmcu (every third
// in name order, so that the run stays short, which still takes each family
// several times; the reader's test reads all of them): a program
// that stops the watchdog through its header, sets a port and has handlers
// in the first slot and (where the header names it) the port-1 slot links
// for each device the device reader accepts, with the handlers at the
// addresses the header's numbering gives and the code inside the device's
// flash.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "../tools/firmware.h"

using namespace toolchain;

namespace {

const char* const kProgram = R"(#include <msp430.h>
volatile unsigned char flag;
__attribute__((interrupt(0))) void first_slot(void) { flag = 1; }
#if defined(PORT1_VECTOR) && PORT1_VECTOR <= 62
__attribute__((interrupt(PORT1_VECTOR))) void port1(void) { flag = 2; }
unsigned port1_offset = PORT1_VECTOR;
#endif
int main(void) {
  WDTCTL = WDTPW | WDTHOLD;
#ifdef P1OUT
  P1OUT = flag;
#endif
  return 0;
}
)";

TEST(FirmwareDevices, AcceptedDevicesLinkWithHandlersInTheirSlots) {
  if (!have_firmware_tools()) GTEST_SKIP() << "needs clang, llvm-mc and the msp430mcu device files";
  ScratchDir dir;
  dir.write("prog.c", kProgram);
  RunResult list = run_program(device_binary(), {"--list"}, dir.path());
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream names(list.out);
  std::string device;
  int linked = 0, refused = 0, with_port1 = 0, index = 0;
  while (std::getline(names, device)) {
    if (index++ % 3 != 0) continue;
    RunResult info = run_program(device_binary(), {device}, dir.path());
    if (info.status != 0) {  // the reader's refusals are counted by its own test
      refused++;
      continue;
    }
    SCOPED_TRACE(device);
    std::istringstream in(info.out);
    std::string key, a, b;
    uint32_t rom_lo = 0, rom_hi = 0, table = 0;
    while (in >> key) {
      std::getline(in, a);
      std::istringstream v(a);
      if (key == "rom") v >> std::hex >> rom_lo >> rom_hi;
      if (key == "vectors") v >> std::hex >> table;
    }
    RunResult r = norvel_cc_run({"-mmcu=" + device, "-Wall", "-o", device, "prog.c"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    linked++;
    std::string map = dir.read(device + ".mp");
    EXPECT_EQ(map_symbol(map, "__vector_slot_" + [&] {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%04X", table);
                return std::string(buf);
              }()),
              table);
    auto text = map_symbol(map, "__text_start");
    auto end = map_symbol(map, "__text_end");
    ASSERT_TRUE(text && end);
    EXPECT_GE(*text, rom_lo);
    EXPECT_LE(*end, rom_hi + 1);
    // The port-1 handler's slot: the table start plus the header's number,
    // which the program keeps in port1_offset (its initial value lies in
    // idata, at the same distance from __idata_start as the variable from
    // __data_start).
    auto image = parse_ihex(dir.read(device + ".hex"));
    if (auto port1 = map_symbol(map, "port1")) {
      with_port1++;
      uint32_t at = *map_symbol(map, "__idata_start") + *map_symbol(map, "port1_offset") - *map_symbol(map, "__data_start");
      uint32_t offset = image[at] | (image[at + 1] << 8);
      uint32_t slot = table + offset;
      EXPECT_EQ(image[slot] | (image[slot + 1] << 8), *port1) << std::hex << slot;
    }
  }
  std::cout << linked << " devices linked (" << with_port1 << " with a port-1 handler), " << refused
            << " refused by the reader\n";
  EXPECT_GE(linked, 120);
}

}  // namespace
