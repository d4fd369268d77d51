// norvel-device: the reader of the msp430mcu device files (memory.x,
// periph.x) on small hand-made devices, good and damaged, and on every
// device the installed package describes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "firmware.h"

using namespace toolchain;

namespace {

// The good device from which the damaged ones are derived. Tests below search it for exact pieces
// of text, so a change in spacing here makes their find return npos and replace throw. infoa lies
// inside infomem and far_rom has length zero; both must be accepted.
const char* const kMemory = R"(MEMORY {
  sfr              : ORIGIN = 0x0000, LENGTH = 0x0010 /* END=0x0010, size 16 */
  ram (wx)         : ORIGIN = 0x0200, LENGTH = 0x0100 /* END=0x0300, size 256 */
  infomem          : ORIGIN = 0x1000, LENGTH = 0x0100
  infoa            : ORIGIN = 0x10c0, LENGTH = 0x0040
  rom (rx)         : ORIGIN = 0xf800, LENGTH = 0x07e0 /* END=0xffe0, size 2016 */
  vectors          : ORIGIN = 0xffe0, LENGTH = 0x0020 /* END=0x10000, size 32 as 16 2-byte segments */
  /* Remaining banks are absent */
  far_rom          : ORIGIN = 0x00000000, LENGTH = 0x00000000
}
REGION_ALIAS("REGION_TEXT", rom);
REGION_ALIAS("REGION_DATA", ram);
PROVIDE (__infoa = 0x10c0);
)";

// None of the three names belongs to a multiplier, hence "multiplier none" and "peripherals 3" in
// the report expected below.
const char* const kPeriph = "__P1OUT = 0x0021;\n__P1DIR = 0x0022;\n__WDTCTL = 0x0120;\n";

// A device directory with one device "tiny" of the given files.
void make_device(const ScratchDir& dir, const std::string& memory, const std::string& periph,
                 const std::string& name = "tiny") {
  std::filesystem::create_directories(dir.file("dev/" + name));
  dir.write("dev/" + name + "/memory.x", memory);
  dir.write("dev/" + name + "/periph.x", periph);
}

// Runs the tool inside the scratch folder, so the relative "dev" and any output names in args
// resolve there.
RunResult device(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-L", "dev"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(device_binary(), all, dir.path());
}

TEST(DeviceFiles, LayoutOptionsAndPeripheralArchive) {
  ScratchDir dir;
  make_device(dir, kMemory, kPeriph);
  RunResult r = device(dir, {"tiny", "--info", "--options", "tiny.opt", "--symbols", "tiny.a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Ends are inclusive: rom runs to 0xf800 + 0x07e0 - 1 = 0xffdf and ram to 0x0200 + 0x0100 - 1 =
  // 0x02ff. The vector count is the region's 0x20 bytes divided by 2, giving 16.
  EXPECT_EQ(r.out,
            "device tiny\n"
            "rom 0xf800 0xffdf\n"
            "ram 0x0200 0x02ff\n"
            "vectors 0xffe0 16\n"
            "infomem 0x1000 0x10ff\n"
            "multiplier none\n"
            "macro __TINY__\n"
            "peripherals 3\n"
            "import --vector-table=0xffe0\n");
  // The stack top is the first address past RAM, 0x0200 + 0x0100 = 0x0300, not the last one inside
  // it. sfr, vectors and the empty far_rom get no option.
  EXPECT_EQ(dir.read("tiny.opt"),
            "-bdata:0x0200\n-blit:0xf800.0xffdf\n-d__stack_top=0x0300\n-b.infomem:0x1000.0x10ff\n"
            "-b.infoa:0x10c0.0x10ff\n");
  // Each register becomes a module of its own, in the order of periph.x, with its address as four
  // hex digits.
  EXPECT_EQ(dir.read("tiny.a"),
            ".start\nXL\nH 0 areas 1 global symbols\nM __P1OUT\nS __P1OUT Equ0021\n.end\n"
            ".start\nXL\nH 0 areas 1 global symbols\nM __P1DIR\nS __P1DIR Equ0022\n.end\n"
            ".start\nXL\nH 0 areas 1 global symbols\nM __WDTCTL\nS __WDTCTL Equ0120\n.end\n");
}

TEST(DeviceFiles, MultiplierKindFromThePeripheralRegisters) {
  struct Case {
    const char* periph;
    const char* kind;
  };
  // The second row differs from the first by having __MPY32L, and the third has the same two names
  // at other addresses, so both the names present and their addresses matter.
  const std::vector<Case> cases = {
      {"__MPY = 0x0130;\n__OP2 = 0x0138;\n", "16bit"},
      {"__MPY = 0x0130;\n__MPY32L = 0x0140;\n", "32bit"},
      {"__MPY = 0x04C0;\n__MPY32L = 0x04D0;\n", "f5series"},
      {"__P1OUT = 0x0021;\n", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.periph);
    ScratchDir dir;
    make_device(dir, kMemory, c.periph);
    RunResult r = device(dir, {"tiny"});
    // ASSERT leaves the whole test, so the rows after a failing one are not run.
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline in the searched text makes the kind match up to the end of its line. No --info
    // is given, so this also shows that the report is printed without it.
    EXPECT_NE(r.out.find(std::string("multiplier ") + c.kind + "\n"), std::string::npos) << r.out;
  }
}

TEST(DeviceFiles, DamagedFilesAreRefusedWithFileAndLine) {
  std::string vectors_low = kMemory;
  // 32 is the length of the text searched for. The moved table covers 0xff00 to 0xff00 + 0x20 - 1
  // = 0xff1f, the range its message must quote.
  vectors_low.replace(vectors_low.find("ORIGIN = 0xffe0, LENGTH = 0x0020"), 32, "ORIGIN = 0xff00, LENGTH = 0x0020");
  std::string overlap = kMemory;
  // ram now covers 0xf000..0xffff and so takes in both rom at 0xf800 and vectors at 0xffe0.
  overlap.replace(overlap.find("ORIGIN = 0x0200, LENGTH = 0x0100"), 32, "ORIGIN = 0xf000, LENGTH = 0x1000");
  std::string no_ram = kMemory;
  no_ram.replace(no_ram.find("  ram (wx)"), 10, "  rem (wx)");
  // The alias goes too, because it would still name the region just renamed. Its text has 33
  // characters; the 34th is the newline.
  no_ram.replace(no_ram.find("REGION_ALIAS(\"REGION_DATA\", ram);"), 34, "");
  std::string many_regions = "MEMORY {\n";
  // 70 regions pass the limit of 64 quoted in the message. Their zero origin and length keep each
  // line otherwise plain.
  for (int i = 0; i < 70; i++) many_regions += "  r" + std::to_string(i) + " : ORIGIN = 0, LENGTH = 0\n";
  many_regions += "}\n";
  // With the two underscores the name has 72 characters, over the limit of 64.
  std::string long_name = "__" + std::string(70, 'A') + " = 1;\n";
  // 2 MiB of blanks, twice the limit of 1048576 bytes, with no token in it that could cause
  // another error.
  std::string huge(2u << 20, ' ');
  struct Case {
    const char* what;
    std::string memory, periph, message;
  };
  const std::vector<Case> cases = {
      {"comment not closed", "MEMORY { /* open\n", kPeriph, "memory.x(1): comment not closed"},
      {"number beyond 32 bits", kMemory, "__X = 0x123456789;\n", "periph.x(1): number beyond 32 bits"},
      {"bad digit", kMemory, "__P1OUT = 0x00g1;\n", "periph.x(1): bad character in number"},
      {"missing semicolon", kMemory, "__P1OUT = 0x0021\n__P2OUT = 0x0029;\n", "periph.x(2): ';' expected, found '__P2OUT'"},
      {"missing LENGTH", "MEMORY {\n  ram : ORIGIN = 0x200\n}\n", kPeriph, "memory.x(3): ',' expected"},
      {"unknown statement", kMemory, "SECTIONS { }\n", "periph.x(1): '=' expected, found '{'"},
      {"unterminated string", "REGION_ALIAS(\"REGION_TEXT, rom);\n", kPeriph, "memory.x(1): string not closed"},
      {"stray character", kMemory, "__P1OUT = 0x0021; #\n", "periph.x(1): unexpected character 0x23"},
      {"end of file in a block", "MEMORY {\n  ram : ORIGIN = 0x200, LENGTH = 0x100\n", kPeriph,
       "memory.x(3): name expected, found the end of the file"},
      {"region twice", "MEMORY {\n ram : ORIGIN = 0, LENGTH = 1\n ram : ORIGIN = 0, LENGTH = 1\n}\n", kPeriph,
       "memory.x(3): region ram defined twice"},
      {"too many regions", many_regions, kPeriph, "more than 64 regions"},
      {"name too long", kMemory, long_name, "periph.x(1): name longer than 64 characters"},
      {"file too large", kMemory, huge, "periph.x: larger than 1048576 bytes"},
      {"memory block in periph.x", kMemory, "MEMORY { }\n", "a MEMORY block belongs in memory.x"},
      {"no RAM", no_ram, kPeriph, "memory.x: no region ram"},
      {"vector table not at the top", vectors_low, kPeriph, "the vector table lies at 0xff00..0xff1f"},
      {"overlapping regions", overlap, kPeriph, "the regions rom, ram and vectors overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    make_device(dir, c.memory, c.periph);
    RunResult r = device(dir, {"tiny"});
    // EXPECT rather than ASSERT, so one wrong message does not hide the results of the other rows.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused device must not leave part of a report on standard output.
    EXPECT_EQ(r.out, "");
  }
}

TEST(DeviceFiles, UnknownDeviceNamesTheClosestKnownOnes) {
  ScratchDir dir;
  for (const char* name : {"msp430g2553", "msp430g2533", "msp430g2453", "msp430f149"})
    make_device(dir, kMemory, kPeriph, name);
  RunResult r = device(dir, {"msp430g2535"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown device 'msp430g2535'"), std::string::npos) << r.err;
  // msp430g2533 differs in one digit and comes first. The other two each need two edits, counting
  // insertions and deletions, and appear in name order although msp430g2553 was created first.
  // msp430f149 is too far off to be listed.
  EXPECT_NE(r.err.find("the closest known: msp430g2533 msp430g2453 msp430g2553"), std::string::npos) << r.err;
  r = device(dir, {"../tiny"});
  EXPECT_EQ(r.status, 1);
  // A name is never a path: nothing outside the device directory is read.
  EXPECT_NE(r.err.find("unknown device '../tiny'"), std::string::npos) << r.err;
  // The directory also comes from the environment.
  r = run_program(device_binary(), {"msp430f149"}, dir.path(), {{"NORVEL_DEVICE_DIR", dir.file("dev")}});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Every device of the msp430mcu package: all but the MSP430L092, whose
// vector table lies in RAM at 0x1C60 (it is loaded by a boot ROM), are
// accepted.
TEST(DeviceFiles, EveryInstalledDevice) {
  if (!have_device_files()) GTEST_SKIP() << "msp430mcu is not installed";
  RunResult r = run_program(device_binary(), {"--check-all"}, ".");
  // Prints the last line only. The search starts at size - 2 to pass over the final newline; if
  // there is no earlier one, npos + 1 wraps to 0 and the whole output is printed.
  std::cout << r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  size_t of = r.out.find(" of ");
  ASSERT_NE(of, std::string::npos) << r.out;
  // Finds the start of the line holding the two counts. In a line beginning "385 of 386", stoi
  // reads 385 from there and 386 from four characters past the blank before "of". The first " of "
  // in the output must therefore be the one between the counts.
  size_t line = r.out.rfind('\n', of);
  int accepted = std::stoi(r.out.substr(line == std::string::npos ? 0 : line + 1));
  int total = std::stoi(r.out.substr(of + 4));
  // A lower bound, so a package that describes more devices still passes.
  EXPECT_GE(total, 386);
  // Exactly one refusal is allowed, and the next check names it, so refusing a different device
  // instead would fail.
  EXPECT_EQ(accepted, total - 1) << r.out;
  EXPECT_NE(r.out.find("refused /usr/msp430/lib/ldscripts/msp430l092/memory.x"), std::string::npos) << r.out;
}

}  // namespace

// The option file and the archive of one run are written both or neither,
// and a link under either name is replaced, not written through.
TEST(DeviceFiles, BothFilesOrNeither) {
  ScratchDir dir;
  make_device(dir, kMemory, kPeriph);
  // Marks the option file, so that the checks can tell an untouched file from a rewritten one.
  dir.write("tiny.opt", "old\n");
  std::filesystem::create_directory(dir.file("tiny.a"));  // the archive cannot be made
  RunResult r = device(dir, {"tiny", "--options", "tiny.opt", "--symbols", "tiny.a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create tiny.a"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("tiny.opt"), "old\n");
  // rfind with position 0 matches only at the start of the name, so this looks for entries
  // beginning with ".norvel-" that the failed run left beside its outputs.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".norvel-", 0), 0u) << e.path();

  // Clears the empty directory out of the way, so that the second run can succeed.
  std::filesystem::remove(dir.file("tiny.a"));
  dir.write("keep", "keep\n");
  // The relative target resolves against the folder of the link, so tiny.a points at the "keep"
  // file beside it.
  std::filesystem::create_symlink("keep", dir.file("tiny.a"));
  r = device(dir, {"tiny", "--options", "tiny.opt", "--symbols", "tiny.a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Writing through the link would have put the archive's text into "keep".
  EXPECT_EQ(dir.read("keep"), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("tiny.a")));
  // The counterpart of the earlier check: a run that succeeds does replace the old option file.
  EXPECT_NE(dir.read("tiny.opt"), "old\n");
}
