// Code addresses anywhere in the image follow the compressed code: a const
// table of { name, handler } structs, immediates kept by `norvel-import -i`,
// an address kept as a low and a high byte.  Each program runs in mspdebug's
// simulator with and without -O to the same result.  Fields the compressor
// cannot rewrite soundly make it refuse, and the image is then exactly that of
// a link without -O.
#include <gtest/gtest.h>

#include "../tools/toolchain.h"

using namespace toolchain;

namespace {

std::string c_fixture(const std::string& name) { return std::string(NORVEL_TEST_DIR) + "/c_fixtures/" + name; }

#define NEED_TOOLCHAIN()                                                      \
  do {                                                                        \
    if (!have_compilers()) GTEST_SKIP() << "no clang / llvm-mc";              \
    if (!have_program("mspdebug")) GTEST_SKIP() << "no mspdebug";             \
  } while (0)

RunResult cc(const ScratchDir& dir, const std::string& base, bool compress, const std::vector<std::string>& inputs) {
  std::vector<std::string> args = {norvel_cc(), "-o", base};
  if (compress) args.push_back("--compress");
  args.insert(args.end(), inputs.begin(), inputs.end());
  return run_program("bash", args, dir.path(), {}, 120);
}

RunResult link(const ScratchDir& dir, const std::string& base, bool compress, const std::string& object) {
  std::vector<std::string> args = {"-L", runtime_dir(), "-bdata:0x0200", "-blit:0x1100.0xFFDF",
                                   "-d__stack_top=0x0A00", "-o", base};
  if (compress) args.push_back("-O");
  args.push_back(object);
  return run_norvel(args, dir.path());
}

// Both images reach the halt loop with the same exit status and result, the
// -O link compressed, and `moved` (a handler) is at a new place.
void expect_same_run(const ScratchDir& dir, const std::string& plain, const std::string& packed,
                     const RunResult& packed_link, const std::string& moved) {
  EXPECT_NE(packed_link.err.find("before Code Compression"), std::string::npos) << packed_link.err;
  EXPECT_EQ(packed_link.err.find("!W"), std::string::npos) << packed_link.err;
  SimRun a = simulate(dir.path(), plain, {"result"});
  SimRun b = simulate(dir.path(), packed, {"result"});
  ASSERT_TRUE(a.halted) << a.log;
  ASSERT_TRUE(b.halted) << "the compressed program did not reach its halt loop\n" << b.log;
  EXPECT_EQ(a.exit_status, 0);
  EXPECT_EQ(b.exit_status, a.exit_status);
  EXPECT_EQ(b.memory, a.memory);
  auto before = map_symbol(dir.read(plain + ".mp"), moved), after = map_symbol(dir.read(packed + ".mp"), moved);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after) << moved << " did not move, so the test shows nothing";
}

}  // namespace

// The case from the field: a command table in .rodata.  Before, the -O image
// died in the simulator at the handler's old address.
TEST(CodeAddresses, ConstTableOfNamedHandlersRunsCompressed) {
  NEED_TOOLCHAIN();
  ScratchDir dir;
  RunResult plain = cc(dir, "cmdtab", false, {c_fixture("cmdtab.c")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // No importer warning: the table is an ordinary constant.
  EXPECT_EQ(plain.err.find("warning"), std::string::npos) << plain.err;
  RunResult packed = cc(dir, "cmdtab_O", true, {c_fixture("cmdtab.c")});
  ASSERT_EQ(packed.status, 0) << packed.err;
  expect_same_run(dir, "cmdtab", "cmdtab_O", packed, "cmd_square");
}

// `-i` keeps "mov #handler, r12" in the code; -O rewrites the immediates.
TEST(CodeAddresses, ImmediatesKeptByTheImporterFollowTheCode) {
  NEED_TOOLCHAIN();
  ScratchDir dir;
  ASSERT_EQ(run_program("clang", {"-target", "msp430", "-Os", "-ffreestanding", "-fno-common", "-ffunction-sections",
                                  "-fdata-sections", "-c", c_fixture("fnptr_imm.c"), "-o", "imm.elf"},
                        dir.path()).status, 0);
  RunResult imported = import({"-i", "imm.elf"}, dir.path());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  ASSERT_EQ(dir.read("imm.o").find("func_lit"), std::string::npos) << "the immediates went to func_lit";
  ASSERT_EQ(link(dir, "imm", false, "imm.o").status, 0);
  RunResult packed = link(dir, "imm_O", true, "imm.o");
  ASSERT_EQ(packed.status, 0) << packed.err;
  expect_same_run(dir, "imm", "imm_O", packed, "cmd_double");
}

// An address kept as a low-byte and a high-byte field (norvel's own byte
// relocation forms) and put together at run time.
TEST(CodeAddresses, LowAndHighByteFieldsFollowTheCode) {
  NEED_TOOLCHAIN();
  ScratchDir dir;
  const std::vector<std::string> in = {c_fixture("code_bytes.s"), c_fixture("code_bytes_tab.o")};
  ASSERT_EQ(cc(dir, "bytes", false, in).status, 0);
  RunResult packed = cc(dir, "bytes_O", true, in);
  ASSERT_EQ(packed.status, 0) << packed.err;
  expect_same_run(dir, "bytes", "bytes_O", packed, "handler");
}

// Fields the compressor cannot make follow the code: it refuses with a
// warning, the link succeeds and the image is byte for byte the plain one.
TEST(CodeAddresses, UnsoundFieldsLeaveTheImageAsWithoutCompression) {
  NEED_TOOLCHAIN();
  struct Case {
    const char* what;
    const char* data;     // in .rodata
    const char* in_text;  // after main's ret
    const char* warning;
  } cases[] = {
      {"address into an instruction", ".short work+2", "", "is not the start of an instruction"},
      {"arithmetic leading out of the text", ".short main-0x100", "", "lies outside it"},
      {"address in the opcode of data in the text", ".short 0", ".short work", "not in an operand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string source = std::string(
        "        .section .text.main,\"ax\",@progbits\n"
        "        .globl main\n"
        "main:   call #work\n"
        "        call #work2\n"
        "        clr r12\n"
        "        ret\n        ") + c.in_text + "\n"
        "work:   mov #0x1234, &scratch\n"
        "        add #0x0101, &scratch\n"
        "        xor #0x00ff, &scratch\n"
        "        mov #1, r12\n"
        "        ret\n"
        "work2:  mov #0x1234, &scratch\n"
        "        add #0x0101, &scratch\n"
        "        xor #0x00ff, &scratch\n"
        "        mov #2, r12\n"
        "        ret\n"
        "        .section .rodata.t,\"a\",@progbits\n"
        "        .short 0x1234\n        " + c.data + "\n"
        "        .section .bss.scratch,\"aw\",@nobits\n"
        "scratch: .skip 2\n";
    dir.write("prog.s", source);
    ASSERT_EQ(cc(dir, "plain", false, {"prog.s"}).status, 0);
    RunResult packed = cc(dir, "packed", true, {"prog.s"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find(c.warning), std::string::npos) << packed.err;
    EXPECT_NE(packed.err.find("; the Code Compressor is not run."), std::string::npos) << packed.err;
    EXPECT_EQ(packed.err.find("before Code Compression"), std::string::npos) << packed.err;
    EXPECT_EQ(dir.read("packed.hex"), dir.read("plain.hex"));
  }
}
