// The stack analysis on hand-assembled programs: frames, chains, interrupts,
// and every way a bound can be lost, each reported with its reason.
#include "compress/stackdepth.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// Instruction words used below.
constexpr uint16_t RET = 0x4130, RETI = 0x1300, PUSH_R10 = 0x120A, POP_R10 = 0x413A, CALL_IMM = 0x12B0,
                   SUB_4_SP = 0x8221, ADD_4_SP = 0x5221, SUB_IMM_SP = 0x8031, ADD_IMM_SP = 0x5031,
                   MOV_R4_SP = 0x4401, MOV_IMM_SP = 0x4031, EINT = 0xD232, CALL_R12 = 0x128C,
                   CALL_X_R6 = 0x1296, BR_X_R7 = 0x4710, MOV_ABS_R12 = 0x421C, NOP = 0x4303, JMP_SELF = 0x3FFF;

uint16_t jump(uint16_t base, uint32_t from, uint32_t to) {
  return static_cast<uint16_t>(base | (((static_cast<int32_t>(to) - static_cast<int32_t>(from) - 2) / 2) & 0x3FF));
}
uint16_t jmp(uint32_t from, uint32_t to) { return jump(0x3C00, from, to); }
uint16_t jne(uint32_t from, uint32_t to) { return jump(0x2000, from, to); }

constexpr uint32_t CODE = 0xC000;

struct Program {
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
  std::vector<uint8_t> used = std::vector<uint8_t>(0x10000, 0);
  uint32_t code_end = CODE;
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  std::map<uint32_t, std::string> names;

  void words(uint32_t at, std::initializer_list<uint16_t> ws) {
    for (uint16_t w : ws) {
      memory[at] = static_cast<uint8_t>(w);
      memory[at + 1] = static_cast<uint8_t>(w >> 8);
      used[at] = used[at + 1] = 1;
      at += 2;
    }
  }
  // A function at `at`; code addresses grow past it.
  void fn(uint32_t at, const std::string& name, std::initializer_list<uint16_t> ws) {
    words(at, ws);
    names[at] = name;
    code_end = std::max<uint32_t>(code_end, at + 2 * static_cast<uint32_t>(ws.size()));
  }
  void vector(unsigned slot, uint32_t handler) { words(STACK_VECTOR_BASE + 2 * slot, {static_cast<uint16_t>(handler)}); }
  void table(uint32_t at, std::initializer_list<uint16_t> ws) {
    words(at, ws);
    tables.push_back({at, 2 * static_cast<uint32_t>(ws.size())});
  }

  StackResult analyse() const {
    StackInput in;
    in.memory = memory.data();
    in.used = used.data();
    in.size = static_cast<uint32_t>(memory.size());
    in.code_lo = CODE;
    in.code_hi = code_end;
    in.tables = tables;
    in.names = names;
    return stack_analyse(in);
  }
};

const StackEntry& reset_of(const StackResult& r) {
  for (const StackEntry& e : r.entries)
    if (e.kind == STACK_RESET) return e;
  static StackEntry none;
  ADD_FAILURE() << "no reset entry";
  return none;
}

// start: mov #0xA00,SP ; call #main ; jmp $
void start_calling(Program& p, uint32_t main_at) {
  p.fn(CODE, "start", {MOV_IMM_SP, 0x0A00, CALL_IMM, static_cast<uint16_t>(main_at), JMP_SELF});
  p.vector(STACK_RESET_SLOT, CODE);
}

}  // namespace

// main: push R10; sub #6,SP; call #f; add #6,SP; pop R10; ret
// f:    sub #4,SP; add #4,SP; ret
// main's frame is 8; the call at depth 8 costs 8 + 2 (return address) + 4.
TEST(StackDepth, FramesAddUpAlongTheDeepestChain) {
  Program p;
  start_calling(p, 0xC010);
  p.fn(0xC010, "main", {PUSH_R10, SUB_IMM_SP, 6, CALL_IMM, 0xC030, ADD_IMM_SP, 6, POP_R10, RET});
  p.fn(0xC030, "f", {SUB_4_SP, ADD_4_SP, RET});
  StackResult r = p.analyse();
  ASSERT_TRUE(r.bounded);
  const StackEntry& e = reset_of(r);
  EXPECT_EQ(e.depth, 2 + 14);  // start's call of main pushes the return address
  EXPECT_EQ(e.chain, (std::vector<std::string>{"start", "main", "f"}));
  EXPECT_EQ(stack_function(r, 0xC010)->frame, 8);
  EXPECT_EQ(stack_function(r, 0xC010)->worst, 14);
  EXPECT_EQ(stack_function(r, 0xC030)->worst, 4);
  EXPECT_EQ(r.stack_top, 0x0A00u);
  EXPECT_EQ(r.total, 16);
}

// Both arms of a branch are followed; the deeper one counts.
TEST(StackDepth, TheDeeperArmOfABranchCounts) {
  Program p;
  start_calling(p, 0xC010);
  // main: jne L; push R10; pop R10; L: ret
  p.fn(0xC010, "main", {jne(0xC010, 0xC016), PUSH_R10, POP_R10, RET});
  StackResult r = p.analyse();
  ASSERT_TRUE(r.bounded);
  EXPECT_EQ(stack_function(r, 0xC010)->frame, 2);
}

// Interrupts push 4 bytes and come on top of the main line: the deepest one
// when none enables interrupts again, all of them when one may nest.
TEST(StackDepth, InterruptsComeOnTopOfTheMainLine) {
  for (bool nest : {false, true}) {
    SCOPED_TRACE(nest ? "nesting" : "not nesting");
    Program p;
    start_calling(p, 0xC010);
    p.fn(0xC010, "main", {PUSH_R10, POP_R10, RET});
    p.fn(0xC020, "irq_a", {PUSH_R10, nest ? EINT : NOP, POP_R10, RETI});
    p.fn(0xC030, "irq_b", {SUB_4_SP, ADD_4_SP, RETI});
    p.vector(2, 0xC020);
    p.vector(7, 0xC030);
    p.vector(8, 0xFFFF);  // an empty slot
    StackResult r = p.analyse();
    ASSERT_TRUE(r.bounded);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[1].slot, 2u);
    EXPECT_EQ(r.entries[1].depth, 4 + 2);
    EXPECT_EQ(r.entries[2].depth, 4 + 4);
    EXPECT_EQ(r.nesting, nest);
    EXPECT_EQ(r.total, 4 + (nest ? 6 + 8 : 8));
  }
}

// Calls through a table of code addresses reach the table's functions; calls
// through registers reach the addresses the code loads from a table, and the
// bound says it rests on that.
TEST(StackDepth, CallsThroughTablesAndRegisters) {
  Program p;
  start_calling(p, 0xC010);
  // main: call 0xE000(R6); mov &0xE010,R12; call R12; ret
  p.fn(0xC010, "main", {CALL_X_R6, 0xE000, MOV_ABS_R12, 0xE010, CALL_R12, RET});
  p.fn(0xC020, "small", {RET});
  p.fn(0xC030, "big", {SUB_IMM_SP, 20, ADD_IMM_SP, 20, RET});
  p.fn(0xC040, "loaded", {PUSH_R10, POP_R10, RET});
  p.table(0xE000, {0xC020, 0xC030});
  p.table(0xE010, {0xC040});
  StackResult r = p.analyse();
  ASSERT_TRUE(r.bounded);
  EXPECT_EQ(stack_function(r, 0xC010)->worst, 2 + 20);
  EXPECT_EQ(r.register_candidates, (std::vector<uint32_t>{0xC040}));
  EXPECT_TRUE(reset_of(r).assumed);
}

// With the link's record of stored code addresses, the candidates are the
// addresses kept in data and the immediates that are such fields; an
// immediate that only happens to equal a code address is none.
TEST(StackDepth, RegisterCallsReachStoredCodeAddresses) {
  constexpr uint16_t MOV_IMM_R12 = 0x403C, MOV_IMM_R13 = 0x403D;
  Program p;
  start_calling(p, 0xC010);
  // main: mov #taken,R12; mov #0xC030,R13; call R12; ret
  p.fn(0xC010, "main", {MOV_IMM_R12, 0xC040, MOV_IMM_R13, 0xC030, CALL_R12, RET});
  p.fn(0xC030, "not_taken", {SUB_IMM_SP, 40, ADD_IMM_SP, 40, RET});
  p.fn(0xC040, "taken", {PUSH_R10, POP_R10, RET});
  p.fn(0xC050, "in_data", {SUB_4_SP, ADD_4_SP, RET});
  StackInput in;
  in.memory = p.memory.data();
  in.used = p.used.data();
  in.size = static_cast<uint32_t>(p.memory.size());
  in.code_lo = CODE;
  in.code_hi = p.code_end;
  in.names = p.names;
  in.code_addresses_known = true;
  in.code_address_fields = {0xC012, 0xC00A};  // main's first immediate, the call of main
  in.stored_code_addresses = {0xC050};
  StackResult r = stack_analyse(in);
  ASSERT_TRUE(r.bounded);
  EXPECT_EQ(r.register_candidates, (std::vector<uint32_t>{0xC040, 0xC050}));
  EXPECT_EQ(stack_function(r, 0xC010)->worst, 2 + 4);
}

// A jump table (mov T(Rn),PC) is followed inside the function at the same depth.
TEST(StackDepth, JumpTablesAreFollowed) {
  Program p;
  start_calling(p, 0xC010);
  // main: push R10; br T(R7); A: sub #4,SP; add #4,SP; pop R10; ret; B: pop R10; ret
  p.fn(0xC010, "main", {PUSH_R10, BR_X_R7, 0xE000, SUB_4_SP, ADD_4_SP, POP_R10, RET, POP_R10, RET});
  p.table(0xE000, {0xC016, 0xC01E});
  StackResult r = p.analyse();
  ASSERT_TRUE(r.bounded);
  EXPECT_EQ(stack_function(r, 0xC010)->frame, 6);
  EXPECT_FALSE(reset_of(r).assumed);
}

// Whatever the analysis cannot bound is reported with its reason, never dropped.
TEST(StackDepth, UnboundedCasesNameTheirReason) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<uint16_t>>> functions;  // at 0xC010, 0xC030, ...
    const char* reason;  // the start of the reset entry's reason
  };
  const Case cases[] = {
      {"recursion", {{"f", {CALL_IMM, 0xC030, RET}}, {"g", {PUSH_R10, CALL_IMM, 0xC010, POP_R10, RET}}},
       "recursion through f, g (6 bytes a round)"},
      {"self recursion", {{"f", {PUSH_R10, CALL_IMM, 0xC010, POP_R10, RET}}}, "recursion through f (4 bytes a round)"},
      {"register call without tables", {{"f", {CALL_R12, RET}}}, "a call through a register at C010 in f"},
      {"SP from a register", {{"f", {MOV_R4_SP, RET}}}, "a change of SP the analysis cannot follow at C010 in f"},
      {"push in a loop", {{"f", {PUSH_R10, jne(0xC012, 0xC010), RET}}}, "paths meet with 0 and 2 bytes pushed at C010 in f"},
      {"unbalanced return", {{"f", {PUSH_R10, RET}}}, "a return with 2 bytes still pushed at C012 in f"},
      {"pop of the return address", {{"f", {POP_R10, RET}}}, "a pop below the return address at C010 in f"},
      {"no instruction", {{"f", {0x0000}}}, "a word that is no instruction at C010 in f"},
      {"jump out of the code", {{"f", {jmp(0xC010, 0xC100)}}}, "a jump to C100, outside the code, at C010 in f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    start_calling(p, 0xC010);
    uint32_t at = 0xC010;
    for (const auto& [name, ws] : c.functions) {
      p.words(at, {});
      for (size_t i = 0; i < ws.size(); ++i) p.words(at + 2 * static_cast<uint32_t>(i), {ws[i]});
      p.names[at] = name;
      p.code_end = std::max<uint32_t>(p.code_end, at + 2 * static_cast<uint32_t>(ws.size()));
      at += 0x20;
    }
    StackResult r = p.analyse();
    EXPECT_FALSE(r.bounded);
    const StackEntry& e = reset_of(r);
    EXPECT_FALSE(e.bounded);
    EXPECT_EQ(e.unbounded.substr(0, std::string(c.reason).size()), c.reason) << e.unbounded;
  }
}

// An image without a reset vector or with one pointing nowhere gives no bound
// and no crash.
TEST(StackDepth, BrokenEntriesAreReported) {
  Program none;
  none.fn(CODE, "f", {RET});
  EXPECT_FALSE(none.analyse().bounded);

  Program wild;
  wild.fn(CODE, "f", {RET});
  wild.vector(STACK_RESET_SLOT, 0x1235);
  StackResult r = wild.analyse();
  EXPECT_FALSE(r.bounded);
  EXPECT_EQ(reset_of(r).unbounded, "an entry at 1235, outside the code");

  // A program that ends inside an instruction's extension word.
  Program cut;
  cut.fn(CODE, "start", {CALL_IMM});
  cut.vector(STACK_RESET_SLOT, CODE);
  r = cut.analyse();
  EXPECT_FALSE(r.bounded);
  EXPECT_EQ(reset_of(r).unbounded, "an instruction that runs out of the code at C000 in start");
}
