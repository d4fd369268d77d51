// Equivalence with an independent linker: the same ELF objects are linked
// by norvel (after norvel-import) and by ld.lld with a linker script that
// puts every section where norvel's layout puts its segment, and the two
// Intel HEX images must be identical byte for byte.
//
// The script is derived from the imported objects themselves: every area
// record is followed by a "; section <name>" comment naming the ELF section
// it came from, and norvel's layout is simple enough to replay here: areas
// in order of first appearance, data and lit at their -b addresses, every
// other relocatable area after the one before it, segments packed in link
// order; the vector table overlays at 0xFFE0.  The objects are imported
// with -i, which keeps "#f" immediates as they are, since ld.lld has no
// function-literal table.
#include <gtest/gtest.h>

#include <sstream>

#include "../tools/lldscript.h"

using namespace toolchain;

namespace {

constexpr uint32_t RAM = 0x0200, FLASH = 0x1100, FLASH_END = 0xFFDF, STACK = 0x0A00;

// Builds `sources` (C or assembly, in that link order) both ways and
// compares the images.
void expect_same_image(const std::vector<std::string>& sources) {
  ScratchDir dir;
  std::vector<std::string> elfs;
  for (const std::string& src : sources) {
    std::string base = src.substr(src.find_last_of('/') + 1);
    base = base.substr(0, base.find('.'));
    RunResult r = src.back() == 'c'
                      ? run_program("clang", {"-target", "msp430", "-Os", "-ffreestanding", "-fno-common",
                                              "-ffunction-sections", "-fdata-sections",
                                              "-I" + source_dir() + "/runtime/include", "-c", src, "-o",
                                              base + ".elf"},
                                    dir.path())
                      : run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", src, "-o", base + ".elf"},
                                    dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    elfs.push_back(base + ".elf");
  }
  std::vector<std::string> args = {"-i", "-q"};
  args.insert(args.end(), elfs.begin(), elfs.end());
  RunResult imp = import(args, dir.path());
  ASSERT_EQ(imp.status, 0) << imp.err;

  std::vector<std::string> link = {"-L", runtime_dir(), "-bdata:" + hex4(RAM), "-blit:" + hex4(FLASH) + "." + hex4(FLASH_END),
                                   "-d__stack_top=" + hex4(STACK), "-o", "prog"};
  for (const std::string& e : elfs) link.push_back(e.substr(0, e.size() - 4) + ".o");
  RunResult nv = run_norvel(link, dir.path());
  ASSERT_EQ(nv.status, 0) << nv.err;

  // The same modules, in link order, for ld.lld.
  std::vector<Segment> segs = module_segments(read_file(runtime_dir() + "/crt430.o"), "crt430.elf");
  std::vector<std::string> lld_inputs = {"crt430.elf"};
  write_file(dir.file("crt430.elf"), read_file(runtime_dir() + "/elf/crt430.elf"));
  for (const std::string& e : elfs) {
    auto more = module_segments(dir.read(e.substr(0, e.size() - 4) + ".o"), e);
    segs.insert(segs.end(), more.begin(), more.end());
    lld_inputs.push_back(e);
  }
  auto lib = archive_modules(read_file(runtime_dir() + "/libc430.a"));
  for (const std::string& m : library_modules(dir.read("prog.mp"))) {
    ASSERT_TRUE(lib.count(m)) << m;
    auto more = module_segments(lib[m], m + ".elf");
    segs.insert(segs.end(), more.begin(), more.end());
    write_file(dir.file(m + ".elf"), read_file(runtime_dir() + "/elf/" + m + ".elf"));
    lld_inputs.push_back(m + ".elf");
  }
  LldLayout layout;
  layout.ram = RAM;
  layout.flash = FLASH;
  layout.stack = STACK;
  dir.write("link.ld", linker_script(segs, layout));
  // -O0: no merging of identical strings, which would move constants.
  std::vector<std::string> lld = {"-O0", "-m", "msp430elf", "-T", "link.ld", "-o", "prog.lld.elf"};
  lld.insert(lld.end(), lld_inputs.begin(), lld_inputs.end());
  RunResult l = run_program("ld.lld", lld, dir.path());
  ASSERT_EQ(l.status, 0) << l.err << dir.read("link.ld");
  ASSERT_EQ(run_program("llvm-objcopy", {"-O", "ihex", "prog.lld.elf", "prog.lld.hex"}, dir.path()).status, 0);

  EXPECT_TRUE(same_ihex(dir.read("prog.hex"), dir.read("prog.lld.hex"))) << dir.read("link.ld");
}

bool have_tools() {
  return have_compilers() && have_program("ld.lld") && have_program("llvm-objcopy");
}

}  // namespace

// Two hand-written modules use every relocation kind: 16-bit absolute and
// PC-relative words, 10-bit jumps to symbols and across sections, bytes,
// 32-bit words, an interrupt vector.
TEST(LldEquivalence, EveryRelocationKind) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / llvm-objcopy";
  expect_same_image({fixture("c_fixtures/relmix_a.s"), fixture("c_fixtures/relmix_b.s")});
}

TEST(LldEquivalence, CExamplesWithTheRunTime) {
  if (!have_tools()) GTEST_SKIP() << "no clang / llvm-mc / ld.lld / llvm-objcopy";
  for (const char* name : {"crc", "sort", "parser", "arith"}) {
    SCOPED_TRACE(name);
    expect_same_image({examples_dir() + "/" + name + ".c"});
  }
}
