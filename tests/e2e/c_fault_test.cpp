// Fault injection: every legality check of the compressor matters.  The test
// build norvel-faults can switch off each check by name (NORVEL_FAULT, see
// src/util/fault.h); for each one, a set of real programs is linked with -O by
// that build and run in the simulator next to the plain link.  A broken check
// must be caught: a program computes another result, does not reach its halt
// loop, the link fails on an internal check, or (for the refusals) the image
// is not the plain one.  With no fault switched on the same build passes
// every program, so what the test sees is the fault and nothing else.
#include <gtest/gtest.h>

#include <iostream>

#include "../tools/differential.h"

using namespace toolchain;

namespace {

struct Program {
  std::string name;
  std::vector<std::string> sources;  // C, assembly or norvel objects
  bool keep_immediates = false;      // import with -i
  std::string symbol;                // the result to compare
  unsigned bytes = 2;
  bool refused = false;  // -O must refuse it: the image must be the plain one
};

std::string c_fixture(const std::string& n) { return std::string(NORVEL_TEST_DIR) + "/c_fixtures/" + n; }

std::vector<Program> programs() {
  std::vector<Program> p;
  for (const char* ex : {"crc", "sort", "parser", "arith"})
    p.push_back({ex, {examples_dir() + "/" + ex + ".c"}, false, "checks", 10});
  p.push_back({"features", {std::string(NORVEL_TEST_DIR) + "/compress_fixtures/features.s"}, false, "results", 34});
  p.push_back({"cmdtab", {c_fixture("cmdtab.c")}, false, "result"});
  p.push_back({"fnptr_imm", {c_fixture("fnptr_imm.c")}, true, "result"});
  p.push_back({"code_bytes", {c_fixture("code_bytes.s"), c_fixture("code_bytes_tab.o")}, false, "result"});
  p.push_back({"code_imm_repeat", {c_fixture("code_imm_repeat.s")}, true, "result"});
  p.push_back({"pcrel_repeat", {c_fixture("pcrel_repeat.s")}, false, "result"});
  p.push_back({"mid_insn", {"mid_insn.s"}, false, "result", 2, true});
  return p;
}

const char* const MID_INSN =
    "        .section .text.main,\"ax\",@progbits\n"
    "        .globl main\n"
    "main:   call #work\n        call #work2\n        call #work3\n        clr r12\n        ret\n"
    "work:   mov #0x1234, &result\n        add #0x0101, &result\n        mov #1, r12\n        ret\n"
    "work2:  mov #0x1234, &result\n        add #0x0101, &result\n        mov #2, r12\n        ret\n"
    "work3:  mov #0x1234, &result\n        add #0x0101, &result\n        mov #3, r12\n        ret\n"
    "        .section .rodata.t,\"a\",@progbits\n        .short 0x1234\n        .short work+2\n"
    "        .section .bss.result,\"aw\",@nobits\n        .globl result\nresult: .skip 2\n";

// Compiles and imports a program into dir; answers its objects.
std::vector<std::string> build(const ScratchDir& dir, const Program& p) {
  std::vector<std::string> elfs, objects;
  for (const std::string& src : p.sources) {
    std::string stem = src.substr(src.find_last_of('/') + 1);
    std::string ext = stem.substr(stem.rfind('.'));
    stem = stem.substr(0, stem.rfind('.'));
    std::string path = src[0] == '/' ? src : dir.file(src);
    if (ext == ".o") {
      objects.push_back(path);
      continue;
    }
    RunResult r = ext == ".c" ? run_program("clang", {"-target", "msp430", "-Os", "-ffreestanding", "-fno-common",
                                                      "-ffunction-sections", "-fdata-sections", "-I",
                                                      source_dir() + "/runtime/include", "-c", path, "-o",
                                                      stem + ".elf"},
                                            dir.path(), {}, 120)
                              : run_program("llvm-mc", {"-triple=msp430", "-filetype=obj", path, "-o", stem + ".elf"},
                                            dir.path());
    EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
    elfs.push_back(stem + ".elf");
    objects.push_back(stem + ".o");
  }
  std::vector<std::string> args;
  if (p.keep_immediates) args.push_back("-i");
  args.insert(args.end(), elfs.begin(), elfs.end());
  RunResult r = import(args, dir.path());
  EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
  return objects;
}

// How -O by norvel-faults with `fault` (empty: none) went for one program;
// empty when it behaved like the plain link.
std::string caught(const ScratchDir& dir, const Program& p, const std::vector<std::string>& objects,
                   const std::string& fault) {
  const differential::Variant plain{"plain", {}}, packed{"-O", {"-O"}};
  differential::Run a = differential::link_and_run(NORVEL_BINARY, dir.path(), objects, plain, p.name, p.symbol,
                                                   p.bytes, 30);
  EXPECT_TRUE(a.halted) << p.name << ": the plain link does not run\n" << a.link_log << a.sim_log;
  std::map<std::string, std::string> env;
  if (!fault.empty()) env["NORVEL_FAULT"] = fault;
  differential::Run b = differential::link_and_run(NORVEL_FAULTS_BINARY, dir.path(), objects, packed, p.name + "_O",
                                                   p.symbol, p.bytes, 10, env);
  if (!b.linked) return "the link failed";
  if (p.refused) {
    if (b.link_log.find("before Code Compression") != std::string::npos) return "compressed an unsound field";
    if (dir.read(p.name + "_O.hex") != dir.read(p.name + ".hex")) return "the image differs";
    return "";
  }
  if (fault.empty() && b.link_log.find("before Code Compression") == std::string::npos)
    ADD_FAILURE() << p.name << ": -O did not compress, so it shows nothing\n" << b.link_log;
  if (b.timed_out || !b.halted) return "the program did not reach its halt loop";
  if (b.result != a.result) return "another result";
  return "";
}

#define NEED_TOOLS()                                                                   \
  do {                                                                                 \
    for (const char* tool : {"clang", "llvm-mc", "mspdebug"})                          \
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";            \
  } while (0)

}  // namespace

TEST(FaultInjection, WithNoFaultEveryProgramBehavesTheSame) {
  NEED_TOOLS();
  ScratchDir dir;
  dir.write("mid_insn.s", MID_INSN);
  for (const Program& p : programs()) {
    std::vector<std::string> objects = build(dir, p);
    EXPECT_EQ(caught(dir, p, objects, ""), "") << p.name;
  }
}

class FaultInjection : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultInjection, TheBrokenCheckIsCaught) {
  NEED_TOOLS();
  ScratchDir dir;
  dir.write("mid_insn.s", MID_INSN);
  std::string by;
  for (const Program& p : programs()) {
    std::vector<std::string> objects = build(dir, p);
    std::string how = caught(dir, p, objects, GetParam());
    if (!how.empty()) by += "  " + p.name + ": " + how + "\n";
  }
  EXPECT_NE(by, "") << "breaking " << GetParam() << " went unnoticed by every program";
  std::cout << GetParam() << " caught by\n" << by;
}

// Each name switches off one check (see its fault_injected() call).
INSTANTIATE_TEST_SUITE_P(Checks, FaultInjection,
                         ::testing::Values("code-address-targets",  // stored addresses become targets
                                           "code-address-rewrite",  // ... and get the new address
                                           "code-address-pin",      // ... their instructions stay in main code
                                           "code-address-refusal",  // unsound fields refuse the run
                                           "body-targets",          // no target inside a body
                                           "body-jumps",            // no jump out of a body
                                           "body-returns",          // no return inside a body
                                           "body-calls",            // no call inside a body
                                           "body-stack",            // pushes and pops balance in a body
                                           "body-sp-offset",        // a body's SP offsets pass the return address
                                           "body-pcrel"),           // no PC-relative operand in a body
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
