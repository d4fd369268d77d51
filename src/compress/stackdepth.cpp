// Worst-case stack depth from the decoded program.
//
// The linker holds the whole program, so it can answer "will the stack fit?"
// without running it.  The analysis decodes the final image (after the Code
// Compressor, when it ran: its created procedures cost a return address too)
// with the compressor's decoder and works in two steps.
//
// 1. One walk per function.  From the entry, every path is followed with the
//    number of bytes pushed since the entry (the depth; the return address
//    the call pushed sits at depth 0):
//
//        push R10          depth 2      frame = deepest depth seen
//        sub  #6,SP        depth 8
//        call #g           a call at depth 8: costs 8 + 2 + worst(g)
//        add  #6,SP        depth 2
//        pop  R10          depth 0
//        ret               must be at depth 0
//
//    Pushes, pops (mov @SP+,x and any @SP+ source), add/sub of a constant to
//    SP are followed; conditional jumps go both ways, br #x and jump tables
//    (mov T(Rn),PC into a code-address table) are followed inside the
//    function.  Every address gets one depth: two paths that meet with
//    different depths (a push in a loop) make the function unbounded, as do
//    any other write to SP or PC, a return that is not balanced, code that
//    runs out of the text, and words that are no instructions.  Start-up code
//    that loads SP (mov #top,SP in the reset handler) starts again at depth 0.
//
// 2. The call graph.  worst(f) = max(frame(f), max over calls c of f of
//    depth(c) + 2 + worst(callee)), by a depth-first walk that finds cycles:
//    a call back into a function still on the walk is recursion, and
//    everything that reaches it is "unbounded: recursion through f, g (N
//    bytes a round)", the calls of one round of the cycle added up.
//    Nothing is dropped: an unbounded function makes every chain through it
//    unbounded, with the first reason found.
//
// Calls the decoder cannot resolve by themselves:
//  - call T(Rn) or call &T into a table of code addresses (the func_lit
//    segments, one per table): the callees are the table's words from T on;
//  - call Rn, call @Rn, call &var ...: the target was loaded at run time.
//    The importer keeps every code address that code loads in the func_lit
//    table (mov #f,R12 becomes mov &entry,R12), and the linker records
//    every code address a relocation stores elsewhere (a function pointer
//    in data, an immediate kept by norvel-import -i).  The candidates are
//    the table words the walked code reads as data, its immediates that are
//    such addresses, and the addresses stored outside the text, the tables
//    and the vectors; when there are none, every word of the tables that
//    are not jump tables.  The bound then rests on that assumption, and the
//    report says so and names the candidates.
//
// Entry points are the reset vector and every interrupt vector that holds a
// code address.  An interrupt pushes PC and SR (4 bytes) before its handler
// runs, on top of whatever the main line has pushed.  The MSP430 clears GIE
// when it takes an interrupt, so handlers do not nest unless one enables
// interrupts again (a write that may set GIE, anywhere in its call tree): the
// total is the main line's worst plus the deepest handler, or, when some
// handler may nest, plus all handlers together (each once: a handler is
// assumed not to interrupt itself).  Interrupts are assumed to arrive at any
// point of the main line.
#include "compress/stackdepth.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "compress/decode430.h"

namespace {

// Deeper than any MSP430 RAM; a depth beyond it means the walk went wrong.
constexpr int32_t DEPTH_LIMIT = 0x10000;
// Problems kept per function; the rest are counted.
constexpr size_t MAX_PROBLEMS = 8;
constexpr size_t MAX_CHAIN = 256;

std::string hex4(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(a & 0xFFFFFFu));
  return buf;
}

std::string entry_name(const StackInput& in, uint32_t entry) {
  auto it = in.names.find(entry);
  return it != in.names.end() ? it->second : "sub_" + hex4(entry);
}

bool placed(const StackInput& in, uint32_t a) { return a < in.size && (!in.used || in.used[a]); }

bool in_code(const StackInput& in, uint32_t a) {
  return a >= in.code_lo && a + 1 < in.code_hi && placed(in, a) && placed(in, a + 1) && a % 2 == 0;
}

uint16_t word_at(const StackInput& in, uint32_t a) {
  return static_cast<uint16_t>((a < in.size ? in.memory[a] : 0) | (a + 1 < in.size ? in.memory[a + 1] << 8 : 0));
}

// The table that holds address a, or -1.
int table_at(const StackInput& in, uint32_t a) {
  for (size_t i = 0; i < in.tables.size(); ++i)
    if (a >= in.tables[i].first && a - in.tables[i].first < in.tables[i].second) return static_cast<int>(i);
  return -1;
}

// The code addresses of table t from address `from` to the table's end.
std::vector<uint32_t> table_words(const StackInput& in, int t, uint32_t from) {
  std::vector<uint32_t> out;
  const auto& [start, bytes] = in.tables[static_cast<size_t>(t)];
  for (uint32_t a = from; a + 1 < start + bytes; a += 2)
    if (in_code(in, word_at(in, a))) out.push_back(word_at(in, a));
  return out;
}

// The value of a constant or immediate source operand.
bool constant_source(const InsnDecoder& d, int32_t* v) {
  switch (d.src_mode) {
    case OM_CONST0: *v = 0; return true;
    case OM_CONST1: *v = 1; return true;
    case OM_CONST2: *v = 2; return true;
    case OM_CONST4: *v = 4; return true;
    case OM_CONST8: *v = 8; return true;
    case OM_CONSTM1: *v = -1; return true;
    case OM_IMMEDIATE: *v = static_cast<int16_t>(d.words[1]); return true;
    default: return false;
  }
}

struct Walk {
  const StackInput& in;
  StackFunction& fn;
  bool is_reset;
  std::set<int>* jump_tables;  // tables some branch indexes
  std::set<uint32_t>* loaded;  // code addresses code reads from a table as data
  std::map<uint32_t, int32_t> seen;
  std::vector<std::pair<uint32_t, int32_t>> work;
  size_t dropped = 0;

  void problem(const std::string& what, uint32_t at) {
    if (fn.problems.size() < MAX_PROBLEMS)
      fn.problems.push_back(what + " at " + hex4(at) + " in " + fn.name);
    else
      ++dropped;
  }

  void go(uint32_t from, uint32_t to, int32_t depth) {
    if (!in_code(in, to)) {
      problem("a jump to " + hex4(to) + ", outside the code,", from);
      return;
    }
    auto [it, fresh] = seen.emplace(to, depth);
    if (fresh) {
      work.push_back({to, depth});
    } else if (it->second != depth) {
      problem("paths meet with " + std::to_string(it->second) + " and " + std::to_string(depth) +
                  " bytes pushed",
              to);
    }
  }

  void run() {
    go(fn.entry, fn.entry, 0);
    while (!work.empty()) {
      auto [a, depth] = work.back();
      work.pop_back();
      step(a, depth);
    }
    if (dropped) fn.problems.push_back("and " + std::to_string(dropped) + " more");
  }

  void call(uint32_t a, int32_t depth, const InsnDecoder& d) {
    StackCall c;
    c.site = a;
    c.depth = depth;
    int t = -1;
    if (d.dst_mode == OM_IMMEDIATE) {
      if (!in_code(in, d.words[1])) {
        problem("a call of " + hex4(d.words[1]) + ", outside the code,", a);
        return;
      }
      c.callees.push_back(d.words[1]);
    } else if ((d.dst_mode == OM_INDEXED || d.dst_mode == OM_ABSOLUTE) && d.dst_reg != REG_SP &&
               (t = table_at(in, d.words[1])) >= 0) {
      c.through_table = true;
      c.callees = d.dst_mode == OM_ABSOLUTE ? std::vector<uint32_t>{} : table_words(in, t, d.words[1]);
      if (d.dst_mode == OM_ABSOLUTE && in_code(in, word_at(in, d.words[1]))) c.callees.push_back(word_at(in, d.words[1]));
    } else if (d.dst_reg == REG_SP || d.dst_reg == REG_PC) {
      problem("a call through the stack or PC", a);
      return;
    } else {
      c.through_register = true;  // the callees are filled in later
    }
    fn.calls.push_back(std::move(c));
  }

  // A write to PC other than ret: where it goes.
  void branch(uint32_t a, int32_t depth, const InsnDecoder& d) {
    int t = -1;
    if (d.code == IC_MOV && d.src_mode == OM_IMMEDIATE) {
      go(a, d.words[1], depth);
    } else if (d.code == IC_MOV && (d.src_mode == OM_INDEXED || d.src_mode == OM_ABSOLUTE) &&
               d.src_reg != REG_SP && (t = table_at(in, d.words[1])) >= 0) {
      jump_tables->insert(t);
      std::vector<uint32_t> to = table_words(in, t, d.words[1]);
      if (d.src_mode == OM_ABSOLUTE) to.resize(std::min<size_t>(to.size(), 1));
      if (to.empty()) problem("a jump table without code addresses", a);
      for (uint32_t x : to) go(a, x, depth);
    } else {
      problem("a branch through a register or data", a);
    }
  }

  void step(uint32_t a, int32_t depth) {
    InsnDecoder d{};
    d.base = in.memory;
    d.limit = in.memory + in.size;
    d.cur = in.memory + a;
    decode_insn(&d);
    const uint16_t w = d.words[0];
    if (d.code == IC_INVALID) return problem("a word that is no instruction", a);
    if (a + d.len > in.code_hi || !placed(in, a + d.len - 1))
      return problem("an instruction that runs out of the code", a);
    const uint32_t next = a + d.len;
    if (w == WORD_RET || d.code == IC_RETI) {
      if (depth != 0) problem("a return with " + std::to_string(depth) + " bytes still pushed", a);
      return;
    }
    if (code_is_jump(d.code)) {
      int32_t off = w & 0x3FF;
      if (off & 0x200) off -= 0x400;
      go(a, static_cast<uint32_t>(static_cast<int32_t>(a) + 2 + 2 * off) & 0xFFFF, depth);
      if (d.code != IC_JMP) go(a, next, depth);
      return;
    }
    const bool format1 = w >= 0x4000;
    const bool byte_op = (w & 0x40) != 0;
    int32_t delta = 0;
    // Any @SP+ operand pops a word (as a source of format I, or the operand
    // of format II).
    if (format1 && d.src_reg == REG_SP && d.src_mode == OM_AUTOINC) delta -= 2;
    if (!format1 && d.dst_reg == REG_SP && d.dst_mode == OM_AUTOINC) delta -= 2;
    const bool writes = format1 ? (d.code != IC_CMP && d.code != IC_BIT)
                                : (d.code != IC_PUSH && d.code != IC_CALL);
    const bool to_register = d.dst_mode == OM_REGISTER;
    // A code address read as data (mov &T,R12 / mov T(R13),R12 / push &T)
    // is what a call through a register can reach.
    const unsigned data_mode = format1 ? d.src_mode : d.code == IC_PUSH ? d.dst_mode : static_cast<uint8_t>(OM_NONE);
    const unsigned data_reg = format1 ? d.src_reg : d.dst_reg;
    int t = -1;
    if (data_mode == OM_IMMEDIATE && in.code_addresses_known && in.code_address_fields.count(a + 2) &&
        !(writes && to_register && d.dst_reg == REG_PC))
      loaded->insert(d.words[1]);  // mov #f,R12 / push #f, kept as an immediate
    if ((data_mode == OM_ABSOLUTE || data_mode == OM_INDEXED) && data_reg != REG_SP &&
        !(writes && to_register && d.dst_reg == REG_PC) && (t = table_at(in, d.words[1])) >= 0) {
      std::vector<uint32_t> words = table_words(in, t, d.words[1]);
      if (data_mode == OM_ABSOLUTE) words.resize(std::min<size_t>(words.size(), 1));
      loaded->insert(words.begin(), words.end());
    }

    if (d.code == IC_PUSH) {
      delta += 2;
    } else if (d.code == IC_CALL) {
      call(a, depth + delta, d);
    } else if (writes && to_register && d.dst_reg == REG_PC) {
      branch(a, depth + delta, d);
      return;
    } else if (writes && to_register && d.dst_reg == REG_SP) {
      int32_t v = 0;
      bool known = constant_source(d, &v) && !byte_op;
      if (known && d.code == IC_ADD)
        delta -= v;
      else if (known && d.code == IC_SUB)
        delta += v;
      else if (known && d.code == IC_MOV && is_reset) {
        fn.sets_stack = true;
        fn.stack_top = static_cast<uint16_t>(v);
        depth = 0;
        delta = 0;
      } else {
        return problem("a change of SP the analysis cannot follow", a);
      }
    } else if (writes && to_register && d.dst_reg == REG_SR) {
      int32_t v = 0;
      bool known = constant_source(d, &v);
      bool may_set = d.code == IC_BIC || d.code == IC_AND ? false
                     : (d.code == IC_MOV || d.code == IC_BIS || d.code == IC_XOR) && known ? (v & 8) != 0
                                                                                          : true;
      if (may_set) fn.enables_interrupts = true;
    } else if (!format1 && to_register && (d.dst_reg == REG_SP || d.dst_reg == REG_PC) && writes) {
      return problem("a change of SP or PC the analysis cannot follow", a);
    }
    int32_t after = depth + delta;
    if (after < 0) return problem("a pop below the return address", a);
    if (after > DEPTH_LIMIT) return problem("a stack depth beyond 64 KiB", a);
    fn.frame = std::max(fn.frame, after);
    go(a, next, after);
  }
};

struct Solver {
  StackResult& r;
  std::map<uint32_t, size_t> index;
  std::vector<int> state;  // 0 new, 1 on the walk, 2 done
  std::vector<size_t> path;
  std::vector<int32_t> entered;  // per path step: the bytes its call cost (depth + return address)

  StackFunction& at(uint32_t entry) { return r.functions[index.at(entry)]; }

  void solve(size_t i) {
    StackFunction& f = r.functions[i];
    state[i] = 1;
    path.push_back(i);
    if (entered.size() < path.size()) entered.resize(path.size(), 0);
    f.bounded = f.problems.empty();
    if (!f.bounded) f.unbounded = f.problems.front();
    f.worst = f.frame;
    for (size_t ci = 0; ci < f.calls.size(); ++ci) {
      const StackCall& c = f.calls[ci];
      if (c.through_register && c.callees.empty() && f.bounded) {
        f.bounded = false;
        f.unbounded = "a call through a register at " + hex4(c.site) + " in " + f.name +
                      ", and no function-literal table to take its targets from";
      }
      if (c.through_register) f.assumed = true;
      for (uint32_t callee : c.callees) {
        size_t g = index.at(callee);
        if (state[g] == 1) {
          // One round of the cycle costs the calls along it.
          std::string cycle;
          auto from = std::find(path.begin(), path.end(), g);
          int32_t round = c.depth + 2;
          for (auto p = from; p != path.end(); ++p) {
            cycle += (p == from ? "" : ", ") + r.functions[*p].name;
            if (p != from) round += entered[static_cast<size_t>(p - path.begin())];
          }
          if (f.bounded) {
            f.bounded = false;
            f.unbounded = "recursion through " + cycle + " (" + std::to_string(round) + " bytes a round)";
          }
          continue;
        }
        if (state[g] == 0) {
          entered.resize(path.size() + 1);
          entered[path.size()] = c.depth + 2;
          solve(g);
        }
        const StackFunction& h = r.functions[g];
        if (!h.bounded) {
          if (f.bounded) {
            f.bounded = false;
            f.unbounded = h.unbounded;
          }
          continue;
        }
        f.assumed = f.assumed || h.assumed;
        int32_t v = c.depth + 2 + h.worst;
        if (v > f.worst || (v == f.worst && f.deepest_call < 0)) {
          f.worst = v;
          f.deepest_call = static_cast<int>(ci);
          f.deepest_callee = callee;
        }
      }
    }
    path.pop_back();
    state[i] = 2;
  }
};

// Whether f or anything it calls may enable interrupts.
bool may_enable(const StackResult& r, const std::map<uint32_t, size_t>& index, uint32_t entry) {
  std::set<uint32_t> seen{entry};
  std::vector<uint32_t> todo{entry};
  while (!todo.empty()) {
    const StackFunction& f = r.functions[index.at(todo.back())];
    todo.pop_back();
    if (f.enables_interrupts) return true;
    for (const StackCall& c : f.calls)
      for (uint32_t g : c.callees)
        if (seen.insert(g).second) todo.push_back(g);
  }
  return false;
}

}  // namespace

const StackFunction* stack_function(const StackResult& r, uint32_t entry) {
  auto it = std::lower_bound(r.functions.begin(), r.functions.end(), entry,
                             [](const StackFunction& f, uint32_t e) { return f.entry < e; });
  return it != r.functions.end() && it->entry == entry ? &*it : nullptr;
}

StackResult stack_analyse(const StackInput& in) {
  StackResult r;
  // The entry points: reset first, then the interrupt slots in order.
  const uint32_t base = std::min<uint32_t>(in.vector_base & ~1u, STACK_RESET_VECTOR);
  const unsigned slots = (0x10000 - base) / 2;
  for (unsigned k = 0; k < slots; ++k) {
    unsigned slot = (k + slots - 1) % slots;
    uint32_t at = base + 2 * slot;
    if (!placed(in, at) || !placed(in, at + 1)) continue;
    uint32_t handler = word_at(in, at);
    if (at != STACK_RESET_VECTOR && (handler == 0 || handler == 0xFFFF)) continue;  // an empty slot
    StackEntry e;
    e.kind = at == STACK_RESET_VECTOR ? STACK_RESET : STACK_INTERRUPT;
    e.slot = slot;
    e.vector = at;
    e.handler = handler;
    r.entries.push_back(e);
  }

  // Every function reachable from the entries, walked once.  Calls through
  // registers get their candidates once every table that serves as a jump
  // table is known; the candidates may reach further functions.
  std::map<uint32_t, StackFunction> found;
  std::set<int> jump_tables;
  std::set<uint32_t> loaded;
  uint32_t reset_handler = 0;
  bool have_reset = false;
  std::vector<uint32_t> todo;
  for (const StackEntry& e : r.entries) {
    if (e.kind == STACK_RESET) reset_handler = e.handler, have_reset = true;
    todo.push_back(e.handler);
  }
  std::set<uint32_t> candidates;
  for (;;) {
    while (!todo.empty()) {
      uint32_t entry = todo.back();
      todo.pop_back();
      if (found.count(entry)) continue;
      StackFunction& f = found[entry];
      f.entry = entry;
      f.name = entry_name(in, entry);
      if (!in_code(in, entry)) {
        f.problems.push_back("an entry at " + hex4(entry) + ", outside the code");
        continue;
      }
      Walk walk{in, f, have_reset && entry == reset_handler, &jump_tables, &loaded, {}, {}, 0};
      walk.run();
      for (const StackCall& c : f.calls)
        for (uint32_t g : c.callees) todo.push_back(g);
    }
    bool any_register_call = false;
    for (auto& [entry, f] : found)
      for (const StackCall& c : f.calls) any_register_call |= c.through_register;
    if (!any_register_call) break;
    // The code addresses the program reads from the tables as data or takes
    // as immediates, and those stored in data; when there are none (the
    // address came some other way), every table that is not a jump table.
    // The set only grows, so the rounds end.
    std::set<uint32_t> now = loaded;
    for (uint32_t x : in.stored_code_addresses)
      if (in_code(in, x)) now.insert(x);
    if (now.empty())
      for (size_t t = 0; t < in.tables.size(); ++t)
        if (!jump_tables.count(static_cast<int>(t)))
          for (uint32_t x : table_words(in, static_cast<int>(t), in.tables[t].first)) now.insert(x);
    size_t before = candidates.size();
    candidates.insert(now.begin(), now.end());
    if (candidates.size() == before) break;
    for (uint32_t x : candidates) todo.push_back(x);
  }
  r.register_candidates.assign(candidates.begin(), candidates.end());
  for (auto& [entry, f] : found)
    for (StackCall& c : f.calls)
      if (c.through_register) c.callees = r.register_candidates;
  for (auto& [entry, f] : found) r.functions.push_back(std::move(f));

  Solver s{r, {}, std::vector<int>(r.functions.size(), 0), {}, {}};
  for (size_t i = 0; i < r.functions.size(); ++i) s.index[r.functions[i].entry] = i;
  for (size_t i = 0; i < r.functions.size(); ++i)
    if (s.state[i] == 0) s.solve(i);

  // The entries and the total.
  int32_t main_line = 0, deepest_irq = 0, all_irqs = 0;
  r.bounded = !r.entries.empty();
  for (StackEntry& e : r.entries) {
    const StackFunction& f = s.at(e.handler);
    e.bounded = f.bounded;
    e.unbounded = f.unbounded;
    e.assumed = f.assumed;
    e.depth = f.worst + (e.kind == STACK_INTERRUPT ? STACK_INTERRUPT_FRAME : 0);
    for (const StackFunction* p = &f; p && e.chain.size() < MAX_CHAIN;) {
      e.chain.push_back(p->name);
      p = p->deepest_call >= 0 && e.bounded ? &s.at(p->deepest_callee) : nullptr;
    }
    if (e.kind == STACK_RESET) {
      main_line = e.depth;
      if (f.sets_stack) r.stack_top = f.stack_top;
    } else {
      e.nests = may_enable(r, s.index, e.handler);
      r.nesting = r.nesting || e.nests;
      deepest_irq = std::max(deepest_irq, e.depth);
      all_irqs += e.depth;
    }
    r.bounded = r.bounded && e.bounded;
  }
  r.total = main_line + (r.nesting ? all_irqs : deepest_irq);
  return r;
}
