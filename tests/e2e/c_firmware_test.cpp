// Firmware written against the msp430mcu device headers, built with
// norvel-cc -mmcu and run in mspdebug's simulator: the examples of
// examples/firmware (with and without the Code Compressor, and against
// ld.lld given the device's layout), the intrinsics by their effect on the
// status register and by cycle counts, the hardware-multiplier helpers, and
// what norvel-cc says about layouts and options.
#include <gtest/gtest.h>

#include "../tools/firmware.h"
#include "../tools/lldscript.h"

using namespace toolchain;

namespace {

std::string firmware_dir() { return source_dir() + "/examples/firmware"; }

// GTEST_SKIP() returns from the function it stands in, so the macro belongs directly in a TEST
// body; inside a helper it would end only the helper and the test would go on. It expands to a
// bare if statement that takes its semicolon from the use.
#define NEED_FIRMWARE_TOOLS()                                                                 \
  if (!have_firmware_tools() || !have_program("mspdebug"))                                    \
  GTEST_SKIP() << "needs clang, llvm-mc, mspdebug and the msp430mcu device files"

// The ticker's results on the host: main receives the first TICKS samples
// of the wave whatever its speed, so checksum and squares are fixed.
void ticker_expected(uint32_t& checksum, uint32_t& squares) {
  // One period of 16 samples. The loop takes the first 12 and so never wraps; the literal 12 here
  // has to agree with the count that check_ticker expects in received.
  const uint8_t wave[16] = {128, 176, 218, 245, 255, 245, 218, 176, 128, 79, 37, 10, 0, 10, 37, 79};
  checksum = squares = 0;
  for (int i = 0; i < 12; i++) {
    uint8_t b = wave[i % 16];
    // A rotate left by 5, plus the sample times an odd constant, in arithmetic modulo 2^32. The u
    // suffix matters: it makes the product unsigned, so that it wraps as the 32-bit target
    // arithmetic does. From zero, the first sample gives 128 * 0x9E3779B1, of which the low 32
    // bits are 0x1BBCD880.
    checksum = (checksum << 5) + (checksum >> 27) + b * 2654435761u;
    // The twelve squares add up to 382553, which is more than 16 bits hold, so the sum also
    // exercises the target's carry into the upper word.
    squares += uint32_t(b) * b;
  }
}

// G2553's Timer0_A: TACTL at 0x0160, CCR0 at 0x0172, the CCR0 interrupt
// in slot 9 (0xFFF2).
const std::vector<std::string> kG2553Timer = {"simio add timer tmr", "simio config tmr base 0x160",
                                              "simio config tmr irq0 9"};
// F149's Timer_A: the same registers, the CCR0 interrupt in slot 6 (0xFFEC).
const std::vector<std::string> kF149Timer = {"simio add timer tmr", "simio config tmr base 0x160",
                                             "simio config tmr irq0 6", "simio add hwmult mpy"};

// Runs one ticker image and compares its memory with the host's results, then its log of
// peripheral writes and interrupts with the order the source prescribes. Addresses are looked up
// under base, because the plain and the compressed link have separate maps. A failed ASSERT leaves
// only this helper, not the calling test.
void check_ticker(const ScratchDir& dir, const std::string& base) {
  // checksum and squares are asked for with four bytes, since dword() below reads both halves of
  // each.
  FirmwareRun run = simulate_firmware(dir.path(), base, kG2553Timer, {"received", "ticks", "checksum:4", "squares:4"});
  ASSERT_TRUE(run.halted) << run.log;
  EXPECT_EQ(run.exit_status, 0);
  uint32_t checksum, squares;
  ticker_expected(checksum, squares);
  EXPECT_EQ(run.word(symbol_of(dir.path(), base, "received")), 12);
  EXPECT_EQ(run.dword(symbol_of(dir.path(), base, "checksum")), checksum);
  EXPECT_EQ(run.dword(symbol_of(dir.path(), base, "squares")), squares);
  uint16_t ticks = run.word(symbol_of(dir.path(), base, "ticks"));
  // Only a lower bound: the timer can fire again between the last sample main takes and the write
  // that stops it. The exact number is tied to the logged interrupts further down.
  EXPECT_GE(ticks, 12);
  // The peripheral writes: the set-up in the order of the source, then per
  // timer interrupt one toggle of P1.0, and at the end the timer stopped.
  ASSERT_GE(run.io.size(), 7u) << run.log;
  // P1DIR |= BIT0 reads the register first; the simulator's memory starts
  // at 0xFF where the part's register would read 0.
  std::vector<std::string> setup(run.io.begin(), run.io.begin() + 6);
  // rfind(text, 0) == 0 is a test for a prefix. The prefix fixes the operation and the address,
  // and "write.b 0x0022 " is 15 characters long, so substr(15) below starts at the value.
  ASSERT_EQ(setup[2].rfind("write.b 0x0022 0x", 0), 0u) << setup[2];
  EXPECT_TRUE(std::stoul(setup[2].substr(15), nullptr, 16) & 1) << setup[2];
  // Only bit 0 of the value is determined, so after that check the entry is replaced by a fixed
  // word and the whole set-up can be compared as one vector.
  setup[2] = "P1DIR";
  // The order is part of the check: the watchdog is stopped first, the port is cleared before it
  // becomes an output, and the timer's control register at 0x0160 is written last, after the
  // compare value (0xC8, or 200) and the interrupt enable, so the timer starts fully configured.
  EXPECT_EQ(setup, (std::vector<std::string>{"write.w 0x0120 0x5a80", "write.b 0x0021 0x00", "P1DIR",
                                             "write.w 0x0172 0x00c8", "write.w 0x0162 0x0010",
                                             "write.w 0x0160 0x0214"}));
  int irqs = 0, toggles = 0;
  // The set-up wrote 0x00 to the port at 0x0021, so the toggles must run 1, 0, 1 and so on. The
  // loop starts at entry 6 because that first write would otherwise count as a toggle.
  uint8_t p1 = 0;
  for (size_t i = 6; i < run.io.size(); i++) {
    if (run.io[i] == "irq 9") irqs++;
    if (run.io[i].rfind("write.b 0x0021 ", 0) == 0) {
      uint8_t v = static_cast<uint8_t>(std::stoul(run.io[i].substr(15), nullptr, 16));
      // Each write is compared with the one before it, not just counted: a lost or doubled toggle
      // shows up at its index in the log.
      EXPECT_EQ(v, p1 ^ 1) << i;
      p1 = v;
      toggles++;
    }
  }
  // Three independent counts have to agree: interrupts seen by the simulator, the handler's own
  // counter, and port writes. A handler that ran without finishing its work would make them
  // differ.
  EXPECT_EQ(irqs, ticks);
  EXPECT_EQ(toggles, ticks);
  // Being the last entry also means that no interrupt was taken and no logged register was written
  // after the timer stopped.
  EXPECT_EQ(run.io.back(), "write.w 0x0160 0x0000");
}

// Builds the same source twice into one directory under different base names, so that each image
// is checked against its own map and neither build overwrites the other.
TEST(FirmwareExamples, TickerOnG2553RunsWithAndWithoutTheCompressor) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "ticker", firmware_dir() + "/ticker/ticker.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Memory region         Used Size  Region Size  %age Used"), std::string::npos) << r.out;
  // Two vectors of 2 bytes are in use, the timer's and reset, out of 16 slots: 4 / 32 is 12.50%.
  EXPECT_NE(r.out.find("VECTORS:          4 B         32 B     12.50%"), std::string::npos) << r.out;
  check_ticker(dir, "ticker");
  // The handler sits in its slot: Timer0_A0 at 0xFFF2, reset at 0xFFFE.
  auto image = parse_ihex(dir.read("ticker.hex"));
  // The handler's address comes from the map and the slot's content from the hex image, so the
  // comparison joins two separate outputs of the link. Vectors are stored low byte first, hence
  // the shift of the second byte.
  uint32_t handler = symbol_of(dir.path(), "ticker", "timer0_a0");
  EXPECT_EQ(image[0xFFF2] | (image[0xFFF3] << 8), handler);
  EXPECT_EQ(symbol_of(dir.path(), "ticker", "__vector_slot_FFF2"), 0xFFF2u);

  r = norvel_cc_run({"-mmcu=msp430g2553", "--compress", "-o", "ticker_c", firmware_dir() + "/ticker/ticker.c"},
                    dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  check_ticker(dir, "ticker_c");
}

// The logger: several files and a library made with norvel-cc -c and
// norvel-import -a, on the F149 (16-bit hardware multiplier).
void build_logger(const ScratchDir& dir, const std::string& base, const std::vector<std::string>& extra) {
  // Three steps that depend on each other: compile fmt.c to fmt.o, pack that object into libfmt.a,
  // then build the program from the two other sources and the library. Both calls in the logger
  // test repeat all three, so the compressed build does not rely on what the plain one left
  // behind.
  std::string src = firmware_dir() + "/logger/";
  RunResult r = norvel_cc_run({"-mmcu=msp430f149", "-c", "-k", "libobj", "-o", "fmt", src + "fmt.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_program(import_binary(), {"-a", "libfmt.a", "fmt.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> args = {"-mmcu=msp430f149", "-Wall", "-Wextra", "-o", base};
  // The extra options go in ahead of the input files; with an empty list this is the plain build.
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {src + "main.c", src + "ring.c", "libfmt.a"});
  r = norvel_cc_run(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // With -Wall and -Wextra a warning would still leave status 0, so stderr is searched as well;
  // the example sources have to stay free of warnings.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

void check_logger(const ScratchDir& dir, const std::string& base) {
  FirmwareRun run = simulate_firmware(dir.path(), base, kF149Timer, {"line:40", "count"});
  ASSERT_TRUE(run.halted) << run.log;
  EXPECT_EQ(run.exit_status, 0) << run.log;
  uint32_t line = symbol_of(dir.path(), base, "line");
  std::string text;
  // Reads the C string byte by byte out of the simulated memory. The count() test comes first, so
  // that a string without its terminating zero ends where the fetched bytes end, and no entry is
  // looked up beyond them.
  for (uint32_t a = line; run.memory.count(a) && run.memory[a]; a++) text += static_cast<char>(run.memory[a]);
  // The sum, 77675, does not fit in 16 bits (it would wrap to 12139), so the text is right only if
  // both the addition and the formatting work in 32 bits.
  EXPECT_EQ(text, "n=10;max=3296;sum=77675;0CE4");
  EXPECT_EQ(run.word(symbol_of(dir.path(), base, "count")), 10);
}

TEST(FirmwareExamples, LoggerOnF149WithALibraryRunsWithAndWithoutTheCompressor) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  build_logger(dir, "logger", {});
  // The ASSERTs in build_logger return from that function only. Without this line a failed build
  // would be followed by a simulation of an image that does not exist.
  ASSERT_FALSE(HasFatalFailure());
  check_logger(dir, "logger");
  // clang picked the hardware-multiplier helpers for the F149.
  EXPECT_NE(dir.read("logger.mp").find("__mspabi_mpyl_hw"), std::string::npos);
  // Compression must leave the program's text and count as they were; check_logger therefore takes
  // the same expectations for both images.
  build_logger(dir, "logger_c", {"--compress"});
  ASSERT_FALSE(HasFatalFailure());
  check_logger(dir, "logger_c");
}

// ld.lld links the same ELF objects with a script made from the device's
// memory.x layout and its periph.x symbols (INCLUDE), with the sections in
// the order norvel's layout gives them; the images must be identical.
void expect_same_as_lld(const ScratchDir& dir, const std::string& base, const std::string& device,
                        const std::vector<std::string>& objects, const std::map<std::string, std::string>& extra_elfs) {
  // Collects two lists in step: segs, which the linker script is generated from, and inputs, the
  // ELF files given to ld.lld. They are filled in the same order, start-up code first, then the
  // program's objects, then library modules. A module that went into only one of them would make
  // the images differ or the link fail.
  std::string info = run_program(device_binary(), {device}, dir.path()).out;
  // Answers the rest of the first line that begins with the key and a space; the space keeps a key
  // from matching a longer word. A missing key gives an empty string, and std::stoul below then
  // throws, which fails the test. The explicit std::string() keeps both returns of one type, as
  // the deduced return type requires.
  auto field = [&](const std::string& key) {
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return std::string();
  };
  std::istringstream rom(field("rom")), ram(field("ram")), vec(field("vectors"));
  std::string rom_lo, ram_lo, ram_hi, vec_lo;
  rom >> rom_lo;
  ram >> ram_lo >> ram_hi;
  vec >> vec_lo;
  LldLayout layout;
  layout.flash = static_cast<uint32_t>(std::stoul(rom_lo, nullptr, 16));
  layout.ram = static_cast<uint32_t>(std::stoul(ram_lo, nullptr, 16));
  // The reader gives the last RAM address, inclusive, and the stack starts one past it. With RAM
  // ending at 0x03FF the stack pointer starts at 0x0400, and the first push, which decrements by
  // two before it stores, lands at 0x03FE.
  layout.stack = static_cast<uint32_t>(std::stoul(ram_hi, nullptr, 16)) + 1;
  layout.vector_table = static_cast<uint32_t>(std::stoul(vec_lo, nullptr, 16));
  layout.prologue = "INCLUDE periph.x\n";

  // The segments are read from norvel's object but recorded under the ELF file's name, because
  // that is the name ld.lld sees and the script has to select by.
  std::vector<Segment> segs = module_segments(read_file(runtime_dir() + "/crt430.o"), "crt430.elf");
  std::vector<std::string> inputs = {"crt430.elf"};
  write_file(dir.file("crt430.elf"), read_file(runtime_dir() + "/elf/crt430.elf"));
  // Each name must exist here both as .o and as .elf, which is why the callers build with -k and
  // the scratch directory.
  for (const std::string& o : objects) {
    auto more = module_segments(dir.read(o + ".o"), o + ".elf");
    segs.insert(segs.end(), more.begin(), more.end());
    inputs.push_back(o + ".elf");
  }
  auto lib = archive_modules(read_file(runtime_dir() + "/libc430.a"));
  // The map tells which modules norvel's link really took from the libraries. Handing exactly
  // those to ld.lld, in that order, keeps the choice of modules out of the comparison.
  for (const std::string& m : library_modules(dir.read(base + ".mp"))) {
    std::string elf;
    std::string text;
    // The caller's own library is looked up before the run-time library. For {"fmt", "fmt.elf"}
    // the four characters of ".elf" are cut off and fmt.o supplies the segments; that ELF is
    // already in the directory, while a run-time module's has to be copied there.
    if (extra_elfs.count(m)) {
      elf = extra_elfs.at(m);
      text = dir.read(elf.substr(0, elf.size() - 4) + ".o");
    } else if (lib.count(m)) {
      elf = m + ".elf";
      text = lib[m];
      write_file(dir.file(elf), read_file(runtime_dir() + "/elf/" + m + ".elf"));
    } else {
      continue;  // a peripheral register: an absolute symbol, no bytes
    }
    auto more = module_segments(text, elf);
    segs.insert(segs.end(), more.begin(), more.end());
    inputs.push_back(elf);
  }
  for (const Segment& s : segs)
    ASSERT_FALSE(s.area == "func_lit" && s.size > 0) << "the comparison needs images without function literals";
  dir.write("link.ld", linker_script(segs, layout));
  // -L names the device's directory so that the script's INCLUDE finds periph.x, which defines the
  // register addresses. -O0 keeps ld.lld from merging equal constants, which would shift the bytes
  // after them.
  std::vector<std::string> lld = {"-O0", "-m", "msp430elf", "-L", device_dir() + "/" + device, "-T", "link.ld", "-o",
                                  base + ".lld.elf"};
  lld.insert(lld.end(), inputs.begin(), inputs.end());
  RunResult l = run_program("ld.lld", lld, dir.path());
  ASSERT_EQ(l.status, 0) << l.err << dir.read("link.ld");
  ASSERT_EQ(run_program("llvm-objcopy", {"-O", "ihex", base + ".lld.elf", base + ".lld.hex"}, dir.path()).status, 0);
  EXPECT_TRUE(same_ihex(dir.read(base + ".hex"), dir.read(base + ".lld.hex"))) << dir.read("link.ld");
}

TEST(FirmwareExamples, ImagesEqualLldWithTheDeviceLayout) {
  NEED_FIRMWARE_TOOLS();
  if (!have_program("ld.lld") || !have_program("llvm-objcopy")) GTEST_SKIP() << "no ld.lld / llvm-objcopy";
  {
    SCOPED_TRACE("ticker");
    ScratchDir dir;
    RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-k", ".", "-o", "ticker", firmware_dir() + "/ticker/ticker.c"},
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_as_lld(dir, "ticker", "msp430g2553", {"ticker"}, {});
  }
  {
    SCOPED_TRACE("logger");
    ScratchDir dir;
    std::string src = firmware_dir() + "/logger/";
    // fmt is compiled apart with -k so that fmt.elf stays in the directory; the archive alone
    // holds only norvel's form of it, which ld.lld has no use for.
    ASSERT_EQ(norvel_cc_run({"-mmcu=msp430f149", "-c", "-k", ".", "-o", "fmt", src + "fmt.c"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(import_binary(), {"-a", "libfmt.a", "fmt.o"}, dir.path()).status, 0);
    RunResult r = norvel_cc_run({"-mmcu=msp430f149", "-k", ".", "-o", "logger", src + "main.c", src + "ring.c", "libfmt.a"},
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // fmt is passed as an extra ELF and not among the objects, since the map lists it as a library
    // module and it would otherwise be linked twice.
    expect_same_as_lld(dir, "logger", "msp430f149", {"main", "ring"}, {{"fmt", "fmt.elf"}});
  }
}

// ---------------------------------------------------------------------------
// Intrinsics

const char* const kIntrinsics = R"(#include <msp430.h>
volatile unsigned sr_eint, sr_dint, sr_bis, sr_bic, swapped, even, sp_ok, woke, sr_after_wake;

#define MEASURE(n) __asm__ volatile("nop\nnop\n.globl t_begin_" #n "\nt_begin_" #n ":"); __delay_cycles(n); \
                   __asm__ volatile(".globl t_end_" #n "\nt_end_" #n ":")

__attribute__((interrupt(PORT1_VECTOR))) void port1(void) {
  woke++;
  __bic_SR_register_on_exit(LPM0_bits);
}

int main(void) {
  WDTCTL = WDTPW | WDTHOLD;
  /* Sleep until the port interrupt (pending from the start), whose handler
     ends the sleep. */
  __bis_SR_register(LPM0_bits | GIE);
  sr_after_wake = __read_status_register();
  __dint();
  __eint();
  sr_eint = __read_status_register();
  __dint();
  sr_dint = __get_SR_register();
  __bis_SR_register(V);
  sr_bis = __read_status_register();
  _BIC_SR(V);
  sr_bic = READ_SR;
  swapped = __swap_bytes(0x12ab);
  even = __even_in_range(6, 10);
  void* sp = __read_stack_pointer();
  sp_ok = sp > (void*)0x0200 && sp <= (void*)0x0400;
  __no_operation();
  _NOP();
  MEASURE(0); MEASURE(1); MEASURE(2); MEASURE(3); MEASURE(4); MEASURE(5); MEASURE(6); MEASURE(7);
  MEASURE(8); MEASURE(100); MEASURE(1000); MEASURE(196607); MEASURE(196611); MEASURE(196612);
  MEASURE(300001); MEASURE(1000000);
  return 0;
}
)";

// Runs one program at three optimisation levels, because the delays and the status-register
// accesses must not depend on how clang arranges the code around them.
TEST(FirmwareIntrinsics, StatusRegisterEffectsAndExactDelays) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("intr.c", kIntrinsics);
  for (const char* opt : {"-O0", "-Os", "-O2"}) {
    SCOPED_TRACE(opt);
    RunResult r = norvel_cc_run({"-mmcu=msp430g2553", opt, "-Wall", "-o", "intr", "intr.c"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // These values must match the MEASURE calls in kIntrinsics: the macro pastes its argument into
    // the labels t_begin_N and t_end_N, and the names are rebuilt here from the numbers. The
    // largest exceed 65535, so one 16-bit count cannot hold them.
    const std::vector<unsigned long> delays = {0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 1000, 196607, 196611, 196612, 300001, 1000000};
    std::vector<std::pair<std::string, std::string>> between;
    for (unsigned long n : delays) between.emplace_back("t_begin_" + std::to_string(n), "t_end_" + std::to_string(n));
    // The trigger makes interrupt 2 pending from the start. Without it nothing would wake main
    // from its sleep, and the program would never reach its halt loop.
    FirmwareRun run = simulate_firmware(dir.path(), "intr", {"simio config tr trigger 2"},
                                        {"sr_eint", "sr_dint", "sr_bis", "sr_bic", "swapped", "even", "sp_ok", "woke",
                                         "sr_after_wake"},
                                        between);
    ASSERT_TRUE(run.halted) << run.log;
    // Guards the indexing in the next line: cycles[i] belongs to the i-th pair of labels.
    ASSERT_GE(run.cycles.size(), delays.size()) << run.log;
    // Exact equality, down to __delay_cycles(0), which must put no cycles at all between its two
    // labels.
    for (size_t i = 0; i < delays.size(); i++) EXPECT_EQ(run.cycles[i], delays[i]) << "__delay_cycles(" << delays[i] << ")";
    auto w = [&](const char* s) { return run.word(symbol_of(dir.path(), "intr", s)); };
    // Bit 0x0008 of the status register is GIE and 0x0100 is V. Each is read once after being set
    // and once after being cleared, so a form that does nothing fails one of the two.
    EXPECT_TRUE(w("sr_eint") & 0x0008);
    EXPECT_FALSE(w("sr_dint") & 0x0008);
    EXPECT_TRUE(w("sr_bis") & 0x0100);
    EXPECT_FALSE(w("sr_bic") & 0x0100);
    EXPECT_EQ(w("swapped"), 0xab12);
    // 6 is even and lies within 0 to 10, so the intrinsic has to hand it back unchanged.
    EXPECT_EQ(w("even"), 6);
    EXPECT_EQ(w("sp_ok"), 1);
  }
}

// Takes the same program as the delay test but looks at the wake-up. Had the handler changed only
// the live status register, reti would restore the saved word with the sleep bit set, main would
// stay asleep, and the check for the halt loop would already fail.
TEST(FirmwareIntrinsics, OnExitFormsChangeTheSavedStatusWord) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("intr.c", kIntrinsics);
  for (const char* opt : {"-O0", "-Os"}) {
    SCOPED_TRACE(opt);
    ASSERT_EQ(norvel_cc_run({"-mmcu=msp430g2553", opt, "-o", "intr", "intr.c"}, dir.path()).status, 0);
    // The port interrupt (slot 2, 0xFFE4) is pending from the start and is
    // taken when main sleeps with interrupts enabled; the handler clears
    // the sleep bits in the saved status word, so main goes on after reti
    // with GIE still set.
    FirmwareRun run = simulate_firmware(dir.path(), "intr", {"simio config tr trigger 2"}, {"woke", "sr_after_wake"});
    ASSERT_TRUE(run.halted) << run.log;
    uint16_t sr = run.word(symbol_of(dir.path(), "intr", "sr_after_wake"));
    EXPECT_EQ(run.word(symbol_of(dir.path(), "intr", "woke")), 1);
    EXPECT_FALSE(sr & 0x0010) << std::hex << sr;  // CPUOFF cleared by the handler
    EXPECT_TRUE(sr & 0x0008) << std::hex << sr;   // GIE as main set it
  }
}

TEST(FirmwareIntrinsics, OnExitOutsideAHandlerIsRefused) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("bad.c", "#include <msp430.h>\nvoid wake(void) { __bic_SR_register_on_exit(LPM3_bits); }\n"
                     "int main(void) { wake(); return 0; }\n");
  RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "bad", "bad.c"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("used in 'wake'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not an interrupt handler"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Hardware-multiplier helpers against the shift-and-add ones

// The same products compiled twice: for the F149, where clang calls the
// hardware helpers, and for no device, where it calls the shift-and-add
// ones; main compares them over a table of operands.
const char* const kMultiplyBody = R"(#include <stdint.h>
int16_t NAME(mul16)(int16_t a, int16_t b) { return a * b; }
int32_t NAME(mul32)(int32_t a, int32_t b) { return a * b; }
int64_t NAME(mul64)(int64_t a, int64_t b) { return a * b; }
)";

// The 18 operands give 324 pairs. checks goes up once per pair, while failures can go up three
// times, once for each width. For mul16 the casts cut the operands down, so 65536 becomes 0 and
// 65535 becomes -1. The shift by 7 fills the upper half of the 64-bit operand: 123456789 becomes
// 15802468992, past 32 bits. main returns failures, so exit status 0 means that the helpers agree.
const char* const kMultiplyMain = R"(#include <stdint.h>
int16_t hw_mul16(int16_t, int16_t);
int32_t hw_mul32(int32_t, int32_t);
int64_t hw_mul64(int64_t, int64_t);
int16_t sw_mul16(int16_t, int16_t);
int32_t sw_mul32(int32_t, int32_t);
int64_t sw_mul64(int64_t, int64_t);
volatile uint16_t failures, checks;
static const int32_t values[] = {0, 1, -1, 2, 3, 255, 256, -256, 1000, -1000, 32767, -32768, 65535,
                                 65536, 123456789, -987654321, 0x7fffffff, (int32_t)0x80000000};
int main(void) {
  const unsigned n = sizeof values / sizeof values[0];
  for (unsigned i = 0; i < n; i++)
    for (unsigned j = 0; j < n; j++) {
      int32_t a = values[i], b = values[j];
      checks++;
      if (hw_mul16((int16_t)a, (int16_t)b) != sw_mul16((int16_t)a, (int16_t)b)) failures++;
      if (hw_mul32(a, b) != sw_mul32(a, b)) failures++;
      if (hw_mul64((int64_t)a << 7, b) != sw_mul64((int64_t)a << 7, b)) failures++;
    }
  return failures;
}
)";

TEST(FirmwareMultiplier, SixteenBitHelpersMatchTheSoftwareOnesOnTheSimulatedMultiplier) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  // One body is compiled under two prefixes: NAME(mul16) becomes hw_mul16 here and sw_mul16 below.
  // The names have to differ because both objects go into one program.
  dir.write("hw.c", std::string("#define NAME(f) hw_##f\n") + kMultiplyBody);
  dir.write("sw.c", std::string("#define NAME(f) sw_##f\n") + kMultiplyBody);
  dir.write("mul.c", kMultiplyMain);
  ASSERT_EQ(norvel_cc_run({"-mmcu=msp430f149", "-c", "-o", "hw", "hw.c"}, dir.path()).status, 0);
  // No -mmcu here, and that is the point: with a device that has a multiplier both objects would
  // call the hardware helpers, and the comparison would prove nothing.
  ASSERT_EQ(norvel_cc_run({"-c", "-o", "sw", "sw.c"}, dir.path()).status, 0);
  RunResult r = norvel_cc_run({"-mmcu=msp430f149", "-o", "mul", "mul.c", "hw.o", "sw.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string map = dir.read("mul.mp");
  // Both families must be in the map; otherwise main could be comparing one helper with itself and
  // still report no failures.
  for (const char* helper : {"__mspabi_mpyi_hw", "__mspabi_mpyl_hw", "__mspabi_mpyll_hw", "__mspabi_mpyi",
                             "__mspabi_mpyl", "__mspabi_mpyll"})
    EXPECT_TRUE(map_symbol(map, helper).has_value()) << helper;
  FirmwareRun run = simulate_firmware(dir.path(), "mul", {"simio add hwmult mpy"}, {"checks", "failures"});
  ASSERT_TRUE(run.halted) << run.log;
  // Shows that the loops ran to their end; zero failures alone would also be the result of making
  // no comparison.
  EXPECT_EQ(run.word(symbol_of(dir.path(), "mul", "checks")), 18 * 18);
  EXPECT_EQ(run.exit_status, 0);
}

// mspdebug models only the 16-bit multiplier at 0x0130.  For the MPY32
// (0x0140) and F5xx (0x04C0) helpers what can be checked is the transfer:
// each helper writes its operands to the operand registers and returns the
// result registers, here plain memory that the program fills beforehand
// with the product the software helper computes; interrupts stay as they
// were.
const char* const kTransfer = R"(#include <stdint.h>
int32_t __mspabi_mpyl(int32_t, int32_t);
int16_t __mspabi_mpyi_f5hw(int16_t, int16_t);
int32_t __mspabi_mpyl_hw32(int32_t, int32_t);
int32_t __mspabi_mpyl_f5hw(int32_t, int32_t);
#define REG(a) (*(volatile uint16_t*)(a))
volatile uint16_t failures;
static void check(int ok) { if (!ok) failures++; }
int main(void) {
  const int32_t a = 123456789, b = -98765;
  const int32_t p = __mspabi_mpyl(a, b);
  REG(0x0154) = (uint16_t)p; REG(0x0156) = (uint16_t)(p >> 16);
  check(__mspabi_mpyl_hw32(a, b) == p);
  check(REG(0x0140) == (uint16_t)a && REG(0x0142) == (uint16_t)(a >> 16));
  check(REG(0x0150) == (uint16_t)b && REG(0x0152) == (uint16_t)(b >> 16));
  REG(0x04E4) = (uint16_t)p; REG(0x04E6) = (uint16_t)(p >> 16);
  check(__mspabi_mpyl_f5hw(a, b) == p);
  check(REG(0x04D0) == (uint16_t)a && REG(0x04D2) == (uint16_t)(a >> 16));
  check(REG(0x04E0) == (uint16_t)b && REG(0x04E2) == (uint16_t)(b >> 16));
  REG(0x04CA) = 0x1234;
  check(__mspabi_mpyi_f5hw(77, -5) == 0x1234);
  check(REG(0x04C0) == 77 && REG(0x04C8) == (uint16_t)-5);
  __asm__ volatile("eint");
  __mspabi_mpyl_f5hw(a, b);
  uint16_t sr;
  __asm__ volatile("mov r2, %0" : "=r"(sr));
  check(sr & 8);
  __asm__ volatile("dint\n nop");
  return failures;
}
)";

TEST(FirmwareMultiplier, ThirtyTwoBitAndF5HelpersMoveOperandsAndResults) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("xfer.c", kTransfer);
  RunResult r = norvel_cc_run({"-o", "xfer", "xfer.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // No peripherals are added, so the register addresses act as plain memory and keep the products
  // that the program stores there before each call.
  FirmwareRun run = simulate_firmware(dir.path(), "xfer", {}, {"failures"});
  ASSERT_TRUE(run.halted) << run.log;
  EXPECT_EQ(run.exit_status, 0);
}

// ---------------------------------------------------------------------------
// norvel-cc: layouts, vectors and options

struct CcCase {
  const char* what;
  std::vector<std::string> args;
  std::string source;  // written to prog.c when not empty
  int status;
  std::string message;  // expected in stdout or stderr
};

TEST(FirmwareNorvelCc, LayoutVectorAndOptionErrorsAreNamed) {
  NEED_FIRMWARE_TOOLS();
  // The G2553 has 512 bytes of RAM. The two overflow figures below fit 600 bytes of buffer, 2
  // further bytes and the stack reserve: 602 + 64 - 512 = 154 with the default reserve, and 602 +
  // 100 - 512 = 190 with --stack-reserve 100. A change to the default reserve or to the run-time's
  // variables changes these messages.
  const std::string big_ram = "#include <msp430.h>\nunsigned char buf[600];\nint main(void){buf[3]=1;return buf[5];}\n";
  const std::string big_flash = "const unsigned char t[17000]={1};\nint main(void){return t[16999];}\n";
  const std::string fits = "#include <msp430.h>\nint main(void){WDTCTL=WDTPW|WDTHOLD;P1DIR=1;return 0;}\n";
  const std::string far_vector = "#include <msp430.h>\n__attribute__((interrupt(30))) void h(void){}\nint main(void){return 0;}\n";
  // Vectors take two bytes each, so a handler at offset 5 would straddle two slots.
  const std::string odd_vector = "__attribute__((interrupt(5))) void h(void){}\nint main(void){return 0;}\n";
  const std::vector<CcCase> cases = {
      {"RAM overflow", {"-mmcu=msp430g2553"}, big_ram, 1, "RAM overflowed by 154 bytes"},
      {"RAM overflow with a larger stack reserve", {"-mmcu=msp430g2553", "--stack-reserve", "100"}, big_ram, 1,
       "RAM overflowed by 190 bytes"},
      {"flash overflow", {"-mmcu=msp430g2553"}, big_flash, 1, "FLASH"},
      {"variables moved onto the peripherals", {"-mmcu=msp430g2553", "-Wl,-bdata:0x0010"}, big_ram, 1,
       "lies outside RAM"},
      {"fits", {"-mmcu=msp430g2553"}, fits, 0, "RAM:"},
      {"handler beyond the 16-slot table", {"-mmcu=msp430g2553"}, far_vector, 1, "holds 16 slots"},
      {"odd vector offset", {"-mmcu=msp430g2553"}, odd_vector, 1, "even byte offset"},
      {"unknown device", {"-mmcu=msp430g2553x"}, fits, 1, "closest known: msp430g2553"},
      {"unknown option", {"--frobnicate"}, fits, 1, "unknown option '--frobnicate'"},
      {"-O is no longer the compressor", {"-O"}, fits, 1, "--compress"},
      {"--help", {"--help"}, "", 0, "Usage: norvel-cc"},
      {"--version", {"--version"}, "", 0, "norvel-cc "},
  };
  for (const CcCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::vector<std::string> args = c.args;
    // The cases without a source check that --help and --version work with no input file.
    if (!c.source.empty()) {
      dir.write("prog.c", c.source);
      args.push_back("prog.c");
    }
    RunResult r = norvel_cc_run(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Both streams are searched together, because the memory table of a successful build goes to
    // stdout while errors go to stderr.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

TEST(FirmwareNorvelCc, AProgramThatNoLongerFitsLeavesThePreviousImage) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("prog.c", "#include <msp430.h>\nunsigned char buf[100];\nint main(void){buf[3]=1;return buf[5];}\n");
  ASSERT_EQ(norvel_cc_run({"-mmcu=msp430g2553", "-o", "prog", "prog.c"}, dir.path()).status, 0);
  const std::string hex = read_file(dir.path() + "/prog.hex"), map = read_file(dir.path() + "/prog.mp");
  // Without this, two missing files would read as equal and the comparisons at the end would hold
  // for no reason.
  ASSERT_FALSE(hex.empty());
  // The linker alone succeeds; only the device's RAM check fails, and the
  // image of the failed build must not replace the good one.
  dir.write("prog.c", "#include <msp430.h>\nunsigned char buf[600];\nint main(void){buf[3]=1;return buf[5];}\n");
  RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "prog", "prog.c"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(dir.path() + "/prog.hex"), hex);
  EXPECT_EQ(read_file(dir.path() + "/prog.mp"), map);
}

TEST(FirmwareNorvelCc, ConstantsInInformationMemoryGoToTheirSegments) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("info.c", "__attribute__((section(\".infoa\"))) const unsigned calib[4] = {1, 2, 3, 4};\n"
                      "__attribute__((section(\".infob\"))) const unsigned char serial[2] = {9, 8};\n"
                      "int main(void) { return calib[2] + serial[1]; }\n");
  RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "info", "info.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(symbol_of(dir.path(), "info", "calib"), 0x10C0u);
  // calib takes 8 bytes and serial 2, in separate 64-byte segments, which gives the 10 B of 256 B
  // (3.91%) in the memory table.
  EXPECT_EQ(symbol_of(dir.path(), "info", "serial"), 0x1080u);
  EXPECT_NE(r.out.find("            INFO:         10 B        256 B      3.91%"), std::string::npos) << r.out;
  FirmwareRun run = simulate_firmware(dir.path(), "info", {}, {});
  ASSERT_TRUE(run.halted) << run.log;
  // calib[2] is 3 and serial[1] is 8, so main returns 11.
  EXPECT_EQ(run.exit_status, 3 + 8);
}

TEST(FirmwareNorvelCc, TwoHandlersForOneSlotAreCaughtAlsoWhenImportedApart) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("a.c", "#include <msp430.h>\n__attribute__((interrupt(PORT1_VECTOR))) void a(void){P1OUT=1;}\n"
                   "int main(void){return 0;}\n");
  dir.write("b.c", "#include <msp430.h>\n__attribute__((interrupt(PORT1_VECTOR))) void b(void){P1OUT=2;}\n");
  // Together: the importer sees both.
  RunResult r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "prog", "a.c", "b.c"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is also set by"), std::string::npos) << r.err;
  // Apart: the slot symbol makes it a multiple definition for the linker.
  ASSERT_EQ(norvel_cc_run({"-mmcu=msp430g2553", "-c", "-o", "a", "a.c"}, dir.path()).status, 0);
  ASSERT_EQ(norvel_cc_run({"-mmcu=msp430g2553", "-c", "-o", "b", "b.c"}, dir.path()).status, 0);
  r = norvel_cc_run({"-mmcu=msp430g2553", "-o", "prog2", "a.o", "b.o"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The symbol's name carries the slot's address: the port-1 offset of 4 from the table's start at
  // 0xFFE0 gives 0xFFE4. Two objects that fill the same slot therefore define the same symbol, and
  // the linker needs no knowledge of vectors to object.
  EXPECT_NE(r.err.find("multiple define: '__vector_slot_FFE4'"), std::string::npos) << r.err;
}

TEST(FirmwareNorvelCc, MessagesNameFilesTheUserCanOpen) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  dir.write("a.c", "int helper(void){return 1;}\nint main(void){return helper();}\n");
  dir.write("b.c", "int helper(void){return 2;}\n");
  RunResult r = norvel_cc_run({"-o", "out/prog", "a.c", "b.c"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out/prog.obj/b.o"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("multiple define: 'helper'"), std::string::npos) << r.err;
  // The object named in the message must outlast the failed link, even though -k was not given;
  // the directory out is made by norvel-cc as well.
  EXPECT_TRUE(dir.exists("out/prog.obj/b.o"));
}

TEST(FirmwareNorvelCc, F5xxPartsUseTheirVectorTableAndMultiplier) {
  NEED_FIRMWARE_TOOLS();
  ScratchDir dir;
  // clang 14 does not know the F5529 by name: norvel-cc gives the header
  // macro and the multiplier itself.  Slot offset 0 of its 64-slot table
  // lies at 0xFF80, in the area below the top 16 slots.
  dir.write("f5.c", "#include <msp430.h>\nvolatile long r, a = 3, b = 5;\n"
                    "__attribute__((interrupt(0))) void low(void){P1OUT ^= 1;}\n"
                    "int main(void){WDTCTL = WDTPW|WDTHOLD; r = a * b; return 0;}\n");
  RunResult r = norvel_cc_run({"-mmcu=msp430f5529", "-o", "f5", "f5.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto image = parse_ihex(dir.read("f5.hex"));
  uint32_t low = symbol_of(dir.path(), "f5", "low");
  // Byte offset 0 from the table's start at 0xFF80. A layout that knew only the top 16 slots would
  // put this handler at 0xFFE0.
  EXPECT_EQ(image[0xFF80] | (image[0xFF81] << 8), low);
  EXPECT_EQ(symbol_of(dir.path(), "f5", "__text_start") >= 0x4400, true);
  EXPECT_NE(dir.read("f5.mp").find("__mspabi_mpyl_f5hw"), std::string::npos);
  EXPECT_NE(r.out.find("VECTORS:          4 B        128 B      3.12%"), std::string::npos) << r.out;
  // TIMER0_A0_VECTOR is 106 on the F5529, beyond clang's interrupt(0..63):
  // __norvel_interrupt places the handler; the simulator's interrupt 5 is
  // the slot at 0xFFEA.
  dir.write("hv.c", "#include <msp430.h>\nvolatile unsigned hits;\n"
                    "__norvel_interrupt(TIMER0_A0_VECTOR, timer_a0) { hits++; P1OUT ^= BIT0; }\n"
                    "int main(void){WDTCTL = WDTPW|WDTHOLD; __eint(); while (!hits) {} __dint(); return hits;}\n");
  r = norvel_cc_run({"-mmcu=msp430f5529", "-Wall", "-o", "hv", "hv.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  image = parse_ihex(dir.read("hv.hex"));
  // The header's number is a byte offset: 0xFF80 + 106 is 0xFFEA. The simulator counts slots from
  // 0xFFE0 instead, and 0xFFE0 + 2 * 5 is the same address.
  EXPECT_EQ(image[0xFFEA] | (image[0xFFEB] << 8), symbol_of(dir.path(), "hv", "timer_a0"));
  FirmwareRun run = simulate_firmware(dir.path(), "hv", {"simio config tr trigger 5"}, {"hits"});
  ASSERT_TRUE(run.halted) << run.log;
  // main returns hits, so the handler ran exactly once before interrupts were turned off again.
  EXPECT_EQ(run.exit_status, 1);
  // The F5529's watchdog lies at 0x015C; the interrupt came after it.
  ASSERT_GE(run.io.size(), 2u) << run.log;
  EXPECT_EQ(run.io[0], "write.w 0x015c 0x5a80");
  EXPECT_EQ(run.io[1], "irq 5");
  // Compressed, the handlers' addresses follow the moved code in every
  // slot, the one at 0xFF80 too; the program still runs.
  dir.write("f5c.c", "#include <msp430.h>\nvolatile unsigned hits; volatile long r, a = 3, b = 5;\n"
                     "void work(void) { r = a * b; r += a * 7; r -= b * 9; P1OUT ^= 2; P1OUT ^= 4; P1OUT ^= 8; }\n"
                     "void work2(void) { r = a * b; r += a * 7; r -= b * 9; P1OUT ^= 2; P1OUT ^= 4; P1OUT ^= 16; }\n"
                     "__attribute__((interrupt(0))) void low(void) { hits += 2; P1OUT ^= 1; }\n"
                     "__norvel_interrupt(TIMER0_A0_VECTOR, timer_a0) { hits++; P1OUT ^= 1; }\n"
                     "int main(void) { WDTCTL = WDTPW|WDTHOLD; work(); work2(); __eint(); while (!hits) {}\n"
                     "  __dint(); return hits; }\n");
  r = norvel_cc_run({"-mmcu=msp430f5529", "--compress", "-o", "f5c", "f5c.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Confirms that the compressor really ran. work and work2 repeat long stretches of code to give
  // it something to share; if nothing had moved, the vector checks below would show nothing new.
  EXPECT_NE(r.err.find("bytes before Code Compression"), std::string::npos) << r.err;
  image = parse_ihex(dir.read("f5c.hex"));
  EXPECT_EQ(image[0xFF80] | (image[0xFF81] << 8), symbol_of(dir.path(), "f5c", "low"));
  EXPECT_EQ(image[0xFFEA] | (image[0xFFEB] << 8), symbol_of(dir.path(), "f5c", "timer_a0"));
  run = simulate_firmware(dir.path(), "f5c", {"simio config tr trigger 5"}, {"hits"});
  ASSERT_TRUE(run.halted) << run.log;
  // low adds 2 to hits and timer_a0 adds 1, so a result of 1 also tells that the interrupt reached
  // the right one of the two handlers.
  EXPECT_EQ(run.exit_status, 1);
}

}  // namespace

namespace {

// norvel-cc finds the tools, the run-time and the headers beside itself: an
// installed tree works without the build tree it came from.
TEST(FirmwareNorvelCc, AnInstalledTreeUsesItsOwnRunTime) {
  NEED_FIRMWARE_TOOLS();
  if (!have_program("cmake")) GTEST_SKIP() << "no cmake";
  ScratchDir dir;
  // Everything before the last "/tools/" in the path of norvel-cc is the build directory, which
  // cmake --install needs as its source.
  std::string build = norvel_cc().substr(0, norvel_cc().rfind("/tools/"));
  RunResult r = run_program("cmake", {"--install", build, "--prefix", dir.file("inst")}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The installed program is started by its own path; norvel_cc_run is not used, since the test
  // must exercise the copy under inst.
  r = run_program(dir.file("inst/bin/norvel-cc"), {"-mmcu=msp430g2553", "-o", "ticker",
                                                   firmware_dir() + "/ticker/ticker.c"},
                  dir.path(), {}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string map = dir.read("ticker.mp");
  // The path is compared as text, with its "bin/.." left in, since norvel-cc builds it from its
  // own directory. Resolving the path there would be harmless to users but would need a change
  // here.
  EXPECT_NE(map.find(dir.file("inst/bin/../lib/norvel/crt430.o")), std::string::npos) << map;
  r = run_program(dir.file("inst/bin/norvel-cc"), {"--version"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("norvel-cc ", 0), 0u) << r.out;
}

}  // namespace
