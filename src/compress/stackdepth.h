// Worst-case stack depth of a linked program: a call graph of the decoded
// code, one frame per function, the deepest chain per entry point.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the analysis reads: the image and where code and code-address tables
// lie.  The caller (the report writer) builds it from the link model, tests
// build it by hand.
struct StackInput {
  const uint8_t* memory = nullptr;  // target memory, indexed by address
  const uint8_t* used = nullptr;    // 1 where the link placed a byte
  uint32_t size = 0;                // bytes of memory / used
  uint32_t code_lo = 0, code_hi = 0;  // instructions may lie in [code_lo, code_hi)
  // Tables of code addresses (the func_lit segments): a jump table or a
  // table of function pointers is one table.
  std::vector<std::pair<uint32_t, uint32_t>> tables;  // start, bytes
  std::map<uint32_t, std::string> names;  // the name of a function entry
  // The vector table runs from here to 0xFFFF (the reset vector at 0xFFFE):
  // 0xFFE0 on most parts, lower on those with larger tables.
  uint32_t vector_base = 0xFFE0;
  // What relocations stored as code addresses: the places of the word
  // fields (an immediate of walked code counts where one of them lies), and
  // the addresses stored outside the text, the tables and the vectors
  // (function pointers in data).  Both feed the candidates of calls through
  // registers.
  bool code_addresses_known = false;
  std::set<uint32_t> code_address_fields;
  std::vector<uint32_t> stored_code_addresses;
};

// One call (or tail position) of a function.
struct StackCall {
  uint32_t site = 0;       // address of the call instruction
  int32_t depth = 0;       // bytes pushed at the call, before the return address
  std::vector<uint32_t> callees;
  bool through_table = false;     // call X(Rn) / &X into a code-address table
  bool through_register = false;  // call Rn, @Rn, ...: the candidates are assumed
};

struct StackFunction {
  uint32_t entry = 0;
  std::string name;
  int32_t frame = 0;       // deepest own depth below the return address
  std::vector<StackCall> calls;
  std::vector<std::string> problems;  // what the walk could not follow
  bool enables_interrupts = false;    // writes GIE (or SR from a value not known)
  bool sets_stack = false;            // loads SP with an address (start-up code)
  uint32_t stack_top = 0;             // ... this one
  // Filled by the call-graph pass.
  bool bounded = false;
  int32_t worst = 0;        // frame plus the deepest callee chain
  int deepest_call = -1;    // index into calls of the chain's next step
  uint32_t deepest_callee = 0;
  std::string unbounded;    // why not bounded: "recursion through f, g", ...
  bool assumed = false;     // the bound rests on the register-call assumption
};

enum StackEntryKind { STACK_RESET, STACK_INTERRUPT };

struct StackEntry {
  StackEntryKind kind = STACK_RESET;
  unsigned slot = 15;       // vector slot from the table's start (the last: reset at 0xFFFE)
  uint32_t vector = 0xFFFE; // its address
  uint32_t handler = 0;
  bool bounded = false;
  int32_t depth = 0;        // with the 4 bytes an interrupt pushes
  std::vector<std::string> chain;  // entry, callee, its callee, ...
  std::string unbounded;
  bool nests = false;       // the handler may enable interrupts again
  bool assumed = false;
};

struct StackResult {
  std::vector<StackFunction> functions;  // by entry address
  std::vector<StackEntry> entries;       // reset first, then the other slots in order
  std::vector<uint32_t> register_candidates;  // assumed targets of calls through registers
  bool bounded = false;
  int32_t total = 0;        // main line plus the interrupts on top of it
  bool nesting = false;     // some handler enables interrupts: all may stack up
  uint32_t stack_top = 0;   // the SP the start-up code loads, 0 when not seen
};

// With the usual table at 0xFFE0, slot `slot` (0..15) lives at 0xFFE0 + 2 * slot.
constexpr uint32_t STACK_VECTOR_BASE = 0xFFE0;
constexpr unsigned STACK_RESET_SLOT = 15;
constexpr uint32_t STACK_RESET_VECTOR = 0xFFFE;
// What an interrupt pushes before its handler runs: PC and SR.
constexpr int32_t STACK_INTERRUPT_FRAME = 4;

StackResult stack_analyse(const StackInput& in);
const StackFunction* stack_function(const StackResult& r, uint32_t entry);
