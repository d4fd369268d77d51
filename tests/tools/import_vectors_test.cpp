// norvel-import --vector-table: handler numbers as byte offsets into the
// device's table (the msp430mcu headers' numbering), the slot symbols that
// let the linker catch two handlers for one slot, and the old numbering
// without the option.
#include <gtest/gtest.h>

#include "toolchain.h"

using namespace toolchain;

namespace {

// Tests how interrupt handlers are placed when an ELF object is imported, with and without a
// device vector table. Each test assembles a tiny handler whose address sits in a numbered vector
// section, runs the importer on the result and checks either the object text or the error text.
// The last test goes on to the linker, where objects imported separately first meet. Tests skip
// themselves when llvm-mc is absent.
std::string handler(int n) {
  return "  .text\n  .globl h\nh: reti\n  .section __interrupt_vector_" + std::to_string(n) +
         ",\"ax\",@progbits\n  .short h\n";
}

struct VectorCase {
  const char* what;
  const char* table;  // --vector-table value, or "" for the slot numbering
  int number;         // N of __interrupt_vector_N
  std::vector<std::string> lines;  // expected in the object, in order
};

TEST(ImportVectors, SlotsAreByteOffsetsIntoTheDeviceTable) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  // With a table, the slot is table + N: 0xFF80 + 106 is 0xFFEA, which lies in the 32-byte area at
  // 0xFFE0, so its T record has offset 0x0A. Number 0 gives 0xFF80, below 0xFFE0, and lands in the
  // separate 0x60-byte area. Without a table, N counts two-byte slots, so 4 gives offset 8.
  const std::vector<VectorCase> cases = {
      {"G2xx PORT1_VECTOR", "0xffe0", 4,
       {"!b vector:0xFFE0.0xFFFF", "A vector size 20 flags C", "S __vector_slot_FFE4 EquFFE4", "T 04 00 00 00"}},
      {"G2xx TIMER0_A0_VECTOR", "0xFFE0", 18, {"A vector size 20 flags C", "S __vector_slot_FFF2 EquFFF2", "T 12 00"}},
      {"F5xx, a slot in the top 16", "0xff80", 106, {"A vector size 20 flags C", "S __vector_slot_FFEA EquFFEA", "T 0A 00"}},
      {"F5xx, a slot below 0xFFE0", "0xff80", 0,
       {"!b vectors:0xff80.0xffdf", "A vectors size 60 flags C", "S __vector_slot_FF80 EquFF80", "T 00 00"}},
      {"no table: slot numbering at 0xFFE0", "", 4, {"!b vector:0xFFE0.0xFFFF", "A vector size 20 flags C", "T 08 00"}},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_EQ(assemble(dir, "isr", handler(c.number)).status, 0);
    std::vector<std::string> args = {"-o", "isr.o", "isr.elf"};
    // An empty table string means the option is left out altogether, not passed with an empty
    // value, which the importer refuses.
    if (*c.table) args.insert(args.begin(), std::string("--vector-table=") + c.table);
    RunResult r = import(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string obj = dir.read("isr.o");
    size_t at = 0;
    for (const std::string& line : c.lines) {
      size_t found = obj.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << obj;
      // The next search starts at this match, which enforces the order of the lines. After a miss
      // the position stays put, so the remaining lines are still checked.
      if (found != std::string::npos) at = found;
    }
    if (!*c.table) {
      EXPECT_EQ(obj.find("__vector_slot_"), std::string::npos) << obj;
    }
  }
}

TEST(ImportVectors, NumbersOutsideTheTableAreRefused) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  struct Case {
    const char* table;
    int number;
    const char* message;
  };
  // Number 5 is odd; 0xFFE0 + 40 is 0x10008, past the 16-bit address space; 0xFFC0 + 62 is 0xFFFE
  // again, the reset slot. In slot numbering 15 reaches that same address, hence the limit of 14.
  const std::vector<Case> cases = {
      {"0xffe0", 5, "a handler's number is the even byte offset of its slot, 0 to 28"},
      {"0xffe0", 30, "holds 16 slots at 0xffe0 to 0xfffe"},  // the reset vector
      {"0xffe0", 40, "holds 16 slots"},
      {"0xffc0", 62, "holds 32 slots at 0xffc0"},
      {"", 15, "interrupt vectors 0 to 14 sit at 0xFFE0 to 0xFFFC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.number));
    ScratchDir dir;
    ASSERT_EQ(assemble(dir, "isr", handler(c.number)).status, 0);
    std::vector<std::string> args = {"-o", "isr.o", "isr.elf"};
    if (*c.table) args.insert(args.begin(), std::string("--vector-table=") + c.table);
    RunResult r = import(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused import must leave no object behind that a later link could pick up.
    EXPECT_FALSE(dir.exists("isr.o"));
  }
  // 0x100 is even and still refused, so parity is not the only condition on the address.
  for (const char* bad : {"--vector-table=", "--vector-table=0xffe1", "--vector-table=0x100", "--vector-table=junk"}) {
    SCOPED_TRACE(bad);
    ScratchDir dir;
    ASSERT_EQ(assemble(dir, "isr", handler(4)).status, 0);
    RunResult r = import({bad, "isr.elf"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--vector-table needs an even address"), std::string::npos) << r.err;
  }
}

// Two objects imported one at a time, each with a handler for one slot:
// the importer cannot see the clash, the linker does.
TEST(ImportVectors, TwoHandlersImportedApartAreAMultipleDefinition) {
  if (!have_program("llvm-mc")) GTEST_SKIP() << "no llvm-mc";
  ScratchDir dir;
  ASSERT_EQ(assemble(dir, "a", handler(4)).status, 0);
  // The second handler is called g, not h, so that the slot symbol is the only name both objects
  // define. This object also supplies main for the link.
  ASSERT_EQ(assemble(dir, "b", "  .text\n  .globl g\ng: reti\n  .section __interrupt_vector_4,\"ax\",@progbits\n"
                               "  .short g\n  .text\n  .globl main\nmain: ret\n")
                .status,
            0);
  ASSERT_EQ(import({"--vector-table=0xffe0", "a.elf"}, dir.path()).status, 0);
  ASSERT_EQ(import({"--vector-table=0xffe0", "b.elf"}, dir.path()).status, 0);
  RunResult r = run_norvel({"-L", runtime_dir(), "-bdata:0x200", "-blit:0xc000.0xffdf", "-d__stack_top=0x400", "-o",
                            "prog", "a.o", "b.o"},
                           dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("b.o"), std::string::npos) << r.err;
  // Both handlers use number 4, and 0xFFE0 + 4 gives the FFE4 in the symbol's name.
  EXPECT_NE(r.err.find("multiple define: '__vector_slot_FFE4'"), std::string::npos) << r.err;
}

}  // namespace
