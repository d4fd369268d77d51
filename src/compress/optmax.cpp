// The strong mode of the Code Compressor (--compress=max).
//
// The ordinary run treats the text as bytes, ranks repeats by count x length,
// outlines only straight-line bodies that get an added ret, and runs once.
// This mode works on the text as a list of whole instructions whose branch,
// call and jump operands name instructions rather than addresses, so that
// code can be cut, merged and moved any number of times and is encoded only
// once, at the end:
//
//   decode      text bytes -> instruction list (one "unit": the main code)
//   round       tail merging, then outlining, on all units; a created
//               procedure is a unit of its own and is searched in the next
//               round like the main code
//   layout      main code, then the procedures in creation order
//   encode      jumps, calls and branches from the final addresses
//
// Strategies (each a bit of the strategy mask, see optmax.h):
//
//   tail    Identical tails that end in ret, reti, br #x or jmp (mostly the
//           pop ..; ret epilogues) are kept once.  Every other copy becomes a
//           jmp (br # when out of reach) to the kept one.  The stack is not
//           touched, so pushes, pops, SP operands and calls may be in a tail;
//           what may not: pinned code, PC-relative operands (their meaning
//           depends on the place) and words that are no instructions.
//           Instructions compare equal when their words are equal, jumps,
//           calls and branches when they go to the same instruction.  A
//           reference into a replaced tail is sent to the same place of the
//           kept tail; a relative jump that would then be out of reach
//           shortens the cut to begin at its target.  The tails of a group
//           form a trie read backwards from the terminator; the trie is
//           merged bottom-up, deepest shared suffix first.
//
//               f: ..; pop R10; pop R9; ret     f: ..; pop R10; pop R9; ret
//               g: ..; pop R10; pop R9; ret  => g: ..; jmp f+n
//
//   (outlining) Repeats of whole instructions are found with the suffix tree
//           over one symbol per instruction; an instruction that may never
//           be in a body gets a symbol of its own, so no repeat crosses it.
//           A body must keep the stack balanced (never below its entry) and
//           hold no target except at its start (but see jumps).
//   insn    Each occurrence of a tree node is cut to its longest legal prefix
//           (a target after the start ends it), and every cut length gives a
//           candidate; without it an occurrence must be legal whole.
//   net     Candidates are ranked by their real net saving,
//              valid non-overlapping occurrences x (L - 4) - (L + ret),
//           recomputed when a candidate comes to the top of a max-heap (the
//           saving only falls as code is claimed, so a stale key is an upper
//           bound); a candidate is taken while its fresh saving is the best
//           and positive.  Without it: count x length as found, in one pass.
//   thunk   A body may end in call #f; it then ends in br #f and needs no
//           ret: f sees exactly the stack the original call built.
//   calls   A body may hold call #f when f is proved not to read the stack
//           at or above its own return address (a body's caller sits there).
//           The proof walks every path of f with the stack depth and refuses
//           SP-indexed operands at or above the depth, other uses of SP than
//           push, pop and add/sub of a constant, absolute and indirect
//           branches, indirect calls, reti, unproved callees, running off the
//           code, and paths that meet with different depths.
//   short   A tail entry is a 2-byte jmp where its target is in reach in the
//           layout at the start of the round; code only shrinks within a
//           round, so it stays in reach.  Without it every entry is br #.
//   rounds  Rounds repeat until one saves nothing (at most ROUND_LIMIT).
//   jumps   A body may hold jumps to places of its own that no other code
//           reaches (a loop, an if inside the repeat); such a jump is named
//           by its distance, must stay inside the body, and must land at the
//           stack depth it leaves from.
//
// The mode refuses (the ordinary run then goes on, with a warning) on an
// undecodable word, a computed jump, a read of PC as a value, a branch into
// the middle of an instruction or out of the text: there the instruction list
// would not be the program.
//
// Every old byte keeps a forwarding: a replaced instruction forwards to the
// call or jmp that replaced it (the first of an occurrence) or to its copy in
// the kept tail, so map_text_address, the symbols, the map, the debug file
// and the COFF line numbers follow merged and outlined code; bytes inside an
// outlined occurrence go to the end of its call, as in the ordinary run.
#include "compress/optmax.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "compress/ccrecords.h"
#include "compress/codeaddr.h"
#include "compress/decode430.h"
#include "compress/opt430.h"
#include "util/fault.h"
#include "util/repeattree.h"

OptMaxState optmax_state;

void optmax_reset() {
  optmax_state = OptMaxState{};
}

bool optmax_parse_option(const std::string& arg, uint32_t* mask) {
  if (arg == "--compress=max") {
    *mask = MAX_ALL;
    return true;
  }
  const std::string prefix = "--compress-strategies=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  static const struct {
    const char* name;
    uint32_t bit;
  } NAMES[] = {
      {"net", MAX_NET},     {"insn", MAX_INSN},   {"tail", MAX_TAIL},     {"thunk", MAX_THUNK},
      {"calls", MAX_CALLS}, {"short", MAX_SHORT}, {"rounds", MAX_ROUNDS}, {"jumps", MAX_JUMPS},
      {"all", MAX_ALL},     {"none", 0}};
  uint32_t m = 0;
  std::string list = arg.substr(prefix.size());
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string word = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    bool found = false;
    for (const auto& n : NAMES)
      if (word == n.name) {
        m |= n.bit;
        found = true;
      }
    if (!found) return false;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *mask = m;
  return true;
}

namespace {

// The legality checks a test build may switch off by name (util/fault.h:
// norvel-faults, NORVEL_FAULT), to show that each keeps its case correct.
enum : uint32_t {
  BREAK_BALANCE = 1,
  BREAK_TARGETS = 2,
  BREAK_THUNK_DEPTH = 4,
  BREAK_PROOF = 8,
  BREAK_PCREL = 16,
  BREAK_REFUSE = 32,
  BREAK_JUMP_PRIVATE = 64,
  BREAK_JUMP_DEPTH = 128,
};

uint32_t broken_checks() {
  static const struct {
    const char* name;
    uint32_t bit;
  } CHECKS[] = {{"max-balance", BREAK_BALANCE},
                {"max-targets", BREAK_TARGETS},
                {"max-thunk-depth", BREAK_THUNK_DEPTH},
                {"max-proof", BREAK_PROOF},
                {"max-pcrel", BREAK_PCREL},
                {"max-refuse", BREAK_REFUSE},
                {"max-jump-private", BREAK_JUMP_PRIVATE},
                {"max-jump-depth", BREAK_JUMP_DEPTH}};
  uint32_t m = 0;
  for (const auto& c : CHECKS)
    if (fault_injected(c.name)) m |= c.bit;
  return m;
}

constexpr uint32_t ROUND_LIMIT = 8;
constexpr uint32_t MAX_BODY_INSNS = 64;  // longest repeat and tail looked at, in instructions
constexpr uint32_t MAX_PROOF_INSNS = 4096;
constexpr uint32_t MAX_PROOF_NESTING = 64;  // callees of callees ... looked into
constexpr uint32_t ENTRY_CALL = 4;
constexpr uint16_t WORD_JMP = 0x3C00;

enum Kind : uint8_t { K_PLAIN, K_JUMP, K_CALL, K_BR, K_RET, K_RETI, K_RAW };

struct MInsn {
  uint8_t bytes[6] = {};
  uint8_t len = 0;
  Kind kind = K_PLAIN;
  bool uncond = false;   // jmp
  bool body_ok = false;  // straight-line code a called body may hold
  bool call_ok = false;  // call #imm that may go into a body (thunk, proved callee)
  bool tail_ok = false;  // may be part of a merged tail
  bool push = false, pop = false;
  bool sp_ext1 = false, sp_ext2 = false;
  bool pcrel1 = false, pcrel2 = false;
  bool sp_arith = false;  // add/sub of a constant to SP
  bool sp_other = false;  // any other direct use of SP (copies, @SP, pop SP, ...)
  bool fixed = false;     // pinned, data, hole: never moves out of the main code
  bool deleted = false;
  bool after = false;     // with fwd: the place just after fwd
  bool internal = false;  // jump/call/br target inside the text
  int32_t target = -1;    // instruction id of an internal target
  uint16_t ext_target = 0;
  int32_t fwd = -1;     // a deleted instruction's forwarding
  int32_t origin = -1;  // old offset of an instruction of the old text
  uint32_t addr = 0;    // offset in the current layout
  uint64_t key = 0;     // what of insn_key never changes (fixed_key), set by add_insn
};

// The shared symbols: each instruction key numbered densely in the order of
// its first appearance.  A flat table with linear probing, at least twice as
// many slots as keys; a node-based map took a heap block per key.  The
// table serves every round: a reset empties only the slots the round before
// filled (the numbers do not depend on the table's size).
struct DenseKeys {
  std::vector<uint64_t> keys;
  std::vector<int32_t> numbers;  // -1: an empty slot
  std::vector<uint32_t> filled;  // the slots taken, in order
  size_t mask = 0;
  int32_t count = 0;
};

struct Tail {
  uint32_t unit;
  uint32_t end;  // index of the terminator in its unit
  uint32_t len;  // instructions
};

struct Candidate {
  uint32_t len = 0;    // instructions
  uint32_t bytes = 0;  // of the occurrence
  uint32_t body = 0;   // of the created procedure
  bool thunk = false;
  uint32_t found = 0;
  uint32_t pos_at = 0;  // its ascending positions in the sequence: Run::positions[pos_at ..
  uint32_t pos_count = 0;  //  .. pos_at + pos_count)
};

// An allocator that leaves the new elements of a plain type unset, for the
// arrays each round writes whole before it reads them: growing one then
// clears nothing (a cleared array was mostly written over at once).
template <class T>
struct Unset : std::allocator<T> {
  Unset() = default;
  template <class U>
  Unset(const Unset<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using Scratch = std::vector<T, Unset<T>>;

enum : uint8_t {
  P_HARD = 1,     // a target that code outside a body reaches
  P_LANDING = 2,  // a short jump named by its distance lands here
};

struct Sequence {
  Scratch<int32_t> sym;
  Scratch<int32_t> id;  // -1 at separators
  Scratch<uint32_t> unit, index;
  Scratch<uint32_t> limit;        // instructions from a position before the next hard target
  Scratch<int32_t> jump_to;       // a short jump's target position in the same unit, else -1
  // The short jumps that land on a position come from src_min .. src_max
  // (set where mark has P_LANDING); next_landing[p] is the first position
  // from p on where one lands (n: none).
  Scratch<int32_t> src_min, src_max;
  Scratch<uint32_t> next_landing;
  Scratch<uint8_t> mark;          // P_HARD, P_LANDING
  Scratch<uint32_t> len_before;   // bytes of the instructions before a position
};

struct Run {
  CodeRegion* text = nullptr;
  uint32_t strategies = 0;
  std::vector<MInsn> pool;
  Scratch<int32_t> id_at;                   // old offset -> instruction holding it
  std::vector<std::vector<int32_t>> units;  // [0] main code, then procedures
  std::vector<int32_t> ext_targets;         // instructions marked as targets by the marking pass
  std::vector<uint8_t> proof;               // per entry: 0 unknown, 1 proved, 2 refused, 3 walking
  std::vector<int32_t> proof_trail;         // proved during the outermost walk
  std::vector<int32_t> proof_set;           // entries whose proof is not 0 (reset per round)
  OptMaxStats stats;
  FILE* log = nullptr;
  uint32_t broken = 0;  // checks skipped on purpose (broken_checks)
  RepeatTree walk;      // the suffix tree's walk of the last outlining round; its arrays serve the next
  DenseKeys dense;      // the instruction keys' numbers of the last round (build_sequence)
  // The tail merging's jumps into each instruction, a list per instruction
  // (in_head, in_tail: its first and last jump or -1; in_next: the next jump
  // of the list a jump is on); the heads set since the last reset.
  std::vector<int32_t> in_head, in_tail, in_next, in_touched;
  // The tails of a round, their keys and their order (merge_tails).
  std::vector<Tail> tails;
  Scratch<uint64_t> tail_keys;
  Scratch<uint32_t> tail_key_at, tail_order;
  std::vector<std::pair<uint64_t, uint32_t>> tail_column;  // radix_sort_column's scratch
  std::vector<uint64_t> tail_bits;  // a bit per tail, all clear between uses (sort_numbers)
  // The outlining's arrays, kept from one round to the next: the sequence,
  // a position per live instruction (-1 between rounds), the candidates and
  // their positions, the claimed positions, and scratch of the search.
  Sequence seq;
  std::vector<int32_t> pos_of;  // set from build_sequence to the end of the proofs
  std::vector<Candidate> cands;
  std::vector<uint32_t> positions;
  std::vector<uint64_t> claimed;  // a bit per position (claimed_free)
  std::vector<uint32_t> valid;
  Scratch<uint32_t> cuts;
  std::vector<std::pair<uint32_t, uint32_t>> node_occ;
  // The callee proof's walks (ProofWalk): per instruction the stamp of the
  // walk that saw it and the depth it saw; the saved entries of outer walks;
  // the work lists.
  std::vector<uint32_t> walk_seen;
  std::vector<int32_t> walk_depth;
  uint32_t walk_stamp = 0;
  std::vector<std::tuple<int32_t, uint32_t, int32_t>> walk_undo;
  std::vector<std::pair<int32_t, int32_t>> walk_work;
};

bool has(const Run& r, uint32_t bit) {
  return (r.strategies & bit) != 0;
}

int32_t resolve(const Run& r, int32_t id) {
  while (r.pool[static_cast<size_t>(id)].deleted) id = r.pool[static_cast<size_t>(id)].fwd;
  return id;
}

MInsn& at(Run& r, int32_t id) {
  return r.pool[static_cast<size_t>(id)];
}

bool in_reach(uint32_t from, uint32_t to) {
  int64_t d = static_cast<int64_t>(to) - (static_cast<int64_t>(from) + 2);
  return d >= -1024 && d <= 1022 && (d % 2) == 0;
}

void layout(Run& r) {
  uint32_t a = 0;
  for (const auto& u : r.units) {
    for (int32_t id : u) {
      MInsn& m = at(r, id);
      m.addr = a;
      a += m.len;
    }
  }
}

void compact(Run& r) {
  for (auto& u : r.units) u.erase(std::remove(u.begin(), u.end(), -1), u.end());
}

bool is_control(const MInsn& m) {
  return m.kind == K_JUMP || m.kind == K_CALL || m.kind == K_BR;
}

// The part of an instruction's key (insn_key) that does not depend on where
// its target went: all of it but an internal target.  An instruction's words,
// kind and operands are settled when it enters the pool, so the part is
// worked out once there instead of once per round and use.
uint64_t fixed_key(const MInsn& m) {
  if (is_control(m))
    return (uint64_t{1} << 62) | (static_cast<uint64_t>(m.kind) << 48) |
           (static_cast<uint64_t>(read_word(m.bytes) & 0xFC00) << 32) |
           (m.internal ? 0 : (0x80000000u | m.ext_target));
  // The length, then the first len bytes from the low end up: all six bytes
  // gathered without a loop, those past the length masked off.
  const uint8_t* b = m.bytes;
  const uint64_t raw = uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 |
                       uint64_t{b[3]} << 24 | uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40;
  const unsigned len = m.len < 6 ? m.len : 6;
  return m.len | (raw & ((uint64_t{1} << (8 * len)) - 1)) << 8;
}

int32_t add_insn(Run& r, const MInsn& m) {
  r.pool.push_back(m);
  r.pool.back().key = fixed_key(m);
  return static_cast<int32_t>(r.pool.size() - 1);
}

MInsn control_insn(Kind kind, uint16_t word, int32_t target) {
  MInsn e;
  e.kind = kind;
  write_word(e.bytes, word);
  e.len = kind == K_JUMP ? 2 : 4;
  e.uncond = kind == K_JUMP;
  e.internal = true;
  e.target = target;
  e.tail_ok = true;
  return e;
}

// A key that is equal exactly for instructions that behave the same wherever
// they stand: jumps, calls and branches by their kind, condition and the
// instruction they reach; everything else by its length and words.
uint64_t insn_key(const Run& r, const MInsn& m) {
  if (m.internal && is_control(m)) return m.key | static_cast<uint64_t>(resolve(r, m.target));
  return m.key;
}

std::string describe(const MInsn& m, uint32_t start) {
  char buf[LISTING_LINE_MAX];
  InsnDecoder d{};
  d.line = buf;
  d.base = d.cur = m.bytes;
  d.limit = m.bytes + m.len;
  format_listing_line(&d);
  std::string s = buf;
  // The listing shows offsets from the instruction; give the place instead,
  // and a jump's distance in instructions of the list (its words are
  // re-encoded at the end).
  char where[16];
  std::snprintf(where, sizeof where, "%04X", static_cast<unsigned>(start + m.addr) & 0xFFFF);
  if (m.kind == K_JUMP) {
    size_t tab = s.rfind('\t');
    if (tab != std::string::npos) s = s.substr(0, tab + 1) + "(in the list)";
  }
  return std::string(where) + s.substr(4);
}

// ---------------------------------------------------------------------------
// The instruction list of the old text.

void decode_text(Run& r) {
  CodeRegion* t = r.text;
  const std::vector<ByteInfo>& infos = t->infos;
  r.id_at.resize(t->size);  // every byte is given its instruction below
  // $cb$ .. $ce$ blocks, found as the marking pass found them: a block
  // holds its first byte and runs to the byte before its end mark, which may
  // begin the next block.  Asked of every byte once, in order.
  bool in_block = false;
  auto pinned_byte = [&](uint32_t b) {
    const uint8_t a = infos[b].attrs;
    if (in_block && (a & BI_BLOCK_END)) in_block = false;
    if (!in_block && (a & BI_BLOCK_BEGIN)) in_block = true;
    return in_block;
  };
  std::vector<int32_t> main;
  // An instruction takes two bytes or more (a hole one): room for one per
  // byte holds the decoded list and what the rounds add, so the pool is
  // seldom moved while it grows.
  r.pool.reserve(size_t{t->size} + 64);
  for (uint32_t i = 0; i < t->size;) {
    const ByteInfo& x = infos[i];
    const int32_t id = static_cast<int32_t>(r.pool.size());
    MInsn& m = r.pool.emplace_back();
    m.origin = static_cast<int32_t>(i);
    if ((x.attrs & BI_UNUSED) || x.len == 0 || i + x.len > t->size) {
      // (A start without a length or past the end is only seen in a text
      // the run already refused; it stays a byte of its own.)
      m.kind = K_RAW;
      m.len = 1;
      m.bytes[0] = t->bytes[i];
      m.fixed = true;
      pinned_byte(i);
    } else {
      m.len = x.len;
      std::memcpy(m.bytes, t->bytes + i, m.len);
      // Only an instruction that names SP in a register field needs the
      // decoder's operands below (the rest reads no register as SP): the
      // source is bits 8..11 of a two-operand word (0x4000 and up), the
      // destination, or the only operand of a one-operand word (0x1000 ..
      // 0x1FFF), bits 0..3; jumps name none.  A word cut by the end of the
      // readable bytes goes to the decoder too.
      InsnDecoder d{};
      const bool whole = i + 1 < t->readable;
      const uint16_t raw = whole ? read_word(t->bytes + i) : 0;
      const bool names_sp =
          (raw >= 0x1000 && raw < 0x2000 && (raw & 15) == REG_SP) ||
          (raw >= 0x4000 && ((raw & 15) == REG_SP || ((raw >> 8) & 15) == REG_SP));
      if (names_sp || !whole) {
        d.base = t->bytes;
        d.cur = t->bytes + i;
        d.limit = t->bytes + t->readable;
        decode_insn(&d);
      } else {
        d.words[0] = raw;
      }
      const uint16_t w = d.words[0];
      if (x.flags & BI_RETURN)
        m.kind = w == WORD_RET ? K_RET : K_RETI;
      else if (x.flags & BI_CALL)
        m.kind = K_CALL;
      else if (x.flags & BI_BRANCH)
        m.kind = K_BR;
      else if (x.flags & BI_JUMP)
        m.kind = K_JUMP;
      m.uncond = m.kind == K_JUMP && (w & 0xFC00) == WORD_JMP;
      m.push = x.attrs & BI_PUSH;
      m.pop = x.attrs & BI_POP;
      m.sp_ext1 = x.sp_ext1;
      m.sp_ext2 = x.sp_ext2;
      m.pcrel1 = x.pcrel_ext1;
      m.pcrel2 = x.pcrel_ext2;
      // An operand that holds a stored code address is written after the
      // run at the instruction's new place: the instruction stays whole.
      bool data = (x.hazards & BH_CODE_ADDR) != 0, pinned = false;
      for (uint32_t k = 0; k < m.len; ++k) {
        data |= (infos[i + k].hazards & BH_DATA_REF) != 0;
        pinned |= pinned_byte(i + k);
      }
      auto direct = [](unsigned mode) {
        return mode == OM_REGISTER || mode == OM_INDIRECT || mode == OM_AUTOINC;
      };
      const bool format1 = w >= 0x4000;
      bool sp_direct =
          (d.dst_reg == REG_SP && direct(d.dst_mode) && !(format1 && d.dst_mode != OM_REGISTER)) ||
          (format1 && d.src_reg == REG_SP && direct(d.src_mode) && !m.pop);
      m.sp_arith =
          format1 && (d.code == IC_ADD || d.code == IC_SUB) && !(w & 0x40) && d.dst_reg == REG_SP &&
          d.dst_mode == OM_REGISTER &&
          (d.src_mode == OM_IMMEDIATE || (d.src_mode >= OM_CONST0 && d.src_mode <= OM_CONST8));
      m.fixed = pinned || data || ((m.pcrel1 || m.pcrel2) && !(r.broken & BREAK_PCREL));
      const uint8_t bad = BH_PC_WRITE | BH_PC_READ | BH_INVALID | BH_TRUNCATED;
      const uint8_t hazards =
          (x.flags & BI_RETURN) ? static_cast<uint8_t>(x.hazards & ~BH_PC_WRITE) : x.hazards;
      m.body_ok =
          m.kind == K_PLAIN && !m.fixed && !sp_direct && !(hazards & (bad | BH_CALL | BH_SP_SELF));
      m.call_ok = m.kind == K_CALL && !m.fixed;
      m.tail_ok = m.kind != K_RAW && !m.fixed && !(hazards & bad);
      // Other uses of SP than push, pop, indexed operands and constant
      // arithmetic stop the callee proof.
      m.sp_other = (sp_direct && !m.sp_arith) || (hazards & BH_SP_SELF);
    }
    // (A decoded instruction ends inside the text, a hole is one byte.)
    for (uint32_t k = 0; k < m.len; ++k) r.id_at[i + k] = id;
    main.push_back(id);
    i += m.len;
  }
  // Operands that name instructions.
  for (MInsn& m : r.pool) {
    if (m.kind == K_CALL || m.kind == K_BR) {
      uint32_t a = read_word(m.bytes + 2);
      if (a >= t->start_pc && a - t->start_pc < t->size) {
        m.internal = true;
        m.target = r.id_at[a - t->start_pc];
      } else {
        m.ext_target = static_cast<uint16_t>(a);
      }
    } else if (m.kind == K_JUMP) {
      m.internal = true;
      m.target = r.id_at[static_cast<uint32_t>(t->targets[static_cast<uint32_t>(m.origin)])];
    }
    m.key = fixed_key(m);
  }
  // Targets that something else than a jump of the text reaches (a vector,
  // a literal, a call, a branch, whatever counted a reference or left none):
  // the rounds add the references of the code they see to these.
  std::vector<uint32_t> jump_refs(r.pool.size(), 0);  // per instruction
  for (const MInsn& m : r.pool)
    if (m.kind == K_JUMP) jump_refs[static_cast<size_t>(m.target)]++;
  for (size_t id = 0; id < r.pool.size(); ++id) {
    const uint32_t o = static_cast<uint32_t>(r.pool[id].origin);
    if (!(infos[o].flags & BI_TARGET)) continue;
    const uint32_t refs = t->refs.empty() ? 0xFFFF : t->refs[o];
    if (refs == 0 || refs == 0xFFFF || refs != jump_refs[id]) r.ext_targets.push_back(r.id_at[o]);
  }
  r.units.push_back(std::move(main));
}

}  // namespace

// A jump through a table (mov X(Rn),PC, or mov X(Rn),Rm; mov Rm,PC: what a
// switch compiles to) whose
// base word X is a stored code address the run follows: a word of the
// function-literal area, or a location the link remembered as filled with a
// code address.  Its entries are targets of their own and follow the code;
// any other computed jump could land anywhere.
static bool table_base(const CodeRegion* func_lit, const CodeAddressPlan* stored, uint32_t base) {
  if (func_lit && base >= func_lit->start_pc && base < func_lit->start_pc + func_lit->size)
    return true;
  if (stored)
    for (const CodeAddressUse& u : stored->uses)
      if (u.location == base && u.form == FILL_WORD && !u.big_endian && u.insn == NOT_IN_TEXT)
        return true;
  return false;
}

static InsnDecoder decode_at(const CodeRegion* text, uint32_t i) {
  InsnDecoder d{};
  d.base = text->bytes;
  d.cur = text->bytes + i;
  d.limit = text->bytes + text->readable;
  decode_insn(&d);
  return d;
}

static bool table_jump(const CodeRegion* text, const CodeRegion* func_lit,
                       const CodeAddressPlan* stored, uint32_t i) {
  const InsnDecoder d = decode_at(text, i);
  if (d.code != IC_MOV || (d.words[0] & 0x40) || d.dst_reg != REG_PC || d.dst_mode != OM_REGISTER)
    return false;
  if (d.src_mode == OM_INDEXED && d.src_reg >= 4) return table_base(func_lit, stored, d.words[1]);
  // mov X(Rn),Rm; mov Rm,PC (unoptimised code), with nothing jumping between.
  if (d.src_mode != OM_REGISTER || d.src_reg < 4 || (text->infos[i].flags & BI_TARGET))
    return false;
  for (uint32_t k = 2; k <= 6 && k <= i; k += 2) {
    const ByteInfo& x = text->infos[i - k];
    if ((x.attrs & (BI_CONT | BI_UNUSED)) || x.len != k) continue;
    const InsnDecoder p = decode_at(text, i - k);
    return p.code == IC_MOV && !(p.words[0] & 0x40) && p.src_mode == OM_INDEXED && p.src_reg >= 4 &&
           p.dst_mode == OM_REGISTER && p.dst_reg == d.src_reg &&
           table_base(func_lit, stored, p.words[1]);
  }
  return false;
}

bool optmax_text_fit(const CodeRegion* text, const CodeRegion* func_lit,
                     const CodeAddressPlan* stored) {
  if (broken_checks() & BREAK_REFUSE) return true;
  const std::vector<ByteInfo>& infos = text->infos;
  const uint8_t asked_flags = BI_TARGET | BI_JUMP | BI_CALL | BI_BRANCH;
  const uint8_t asked_hazards = BH_INVALID | BH_PC_WRITE | BH_PC_READ | BH_TRUNCATED;
  for (uint32_t i = 0; i < text->size; ++i) {
    const ByteInfo& x = infos[i];
    // Most bytes carry nothing that a check below asks about.
    if (!(x.flags & asked_flags) && !(x.hazards & asked_hazards)) continue;
    const char* why = nullptr;
    if ((x.attrs & BI_CONT) && (x.flags & BI_TARGET))
      why = "a branch goes into the middle of an instruction";
    if (!(x.attrs & (BI_UNUSED | BI_CONT))) {
      if (x.hazards & BH_INVALID) why = "the word is no instruction";
      // (reti writes PC too, and is no computed jump.)
      if ((x.hazards & BH_PC_WRITE) && !(x.flags & BI_RETURN) &&
          !table_jump(text, func_lit, stored, i))
        why = "the instruction is a computed jump";
      if (x.hazards & (BH_PC_READ | BH_TRUNCATED)) why = "the instruction reads the value of PC";
      if (x.flags & BI_JUMP) {
        int32_t t = text->targets[i];
        if (t < 0 || static_cast<uint32_t>(t) >= text->size) why = "the jump leaves the text";
      }
      if ((x.flags & (BI_CALL | BI_BRANCH)) && x.len >= 4) {
        uint32_t a = read_word(text->bytes + i + 2);
        if (a == text->start_pc + text->size) why = "the branch goes to the end of the text";
      }
    }
    if (why) {
      std::fprintf(stderr, "!W warning: %s at pc offset %#x; --compress=max falls back to -O.\n",
                   why, static_cast<unsigned>(i));
      return false;
    }
  }
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// Tail merging.

bool terminator(const MInsn& m) {
  return m.tail_ok &&
         (m.kind == K_RET || m.kind == K_RETI || m.kind == K_BR || (m.kind == K_JUMP && m.uncond));
}

// Replaces the last d instructions of tail t by an entry into the same
// place of tail k.  Answers whether it did.
// The jump lists (Run::in_head ..): one more jump into `to`; all jumps into
// `from` go to `to`.  The order of a list does not matter: cut_tail only asks
// whether any of its jumps is out of reach.
void incoming_fit(Run& r) {
  if (r.in_head.size() >= r.pool.size()) return;
  r.in_head.resize(r.pool.size(), -1);
  r.in_tail.resize(r.pool.size(), -1);
  r.in_next.resize(r.pool.size(), -1);
}

[[gnu::always_inline]] inline void incoming_add(Run& r, int32_t to, int32_t jump) {
  const size_t t = static_cast<size_t>(to);
  r.in_next[static_cast<size_t>(jump)] = -1;
  if (r.in_head[t] < 0) {
    r.in_head[t] = jump;
    r.in_touched.push_back(to);
  } else {
    r.in_next[static_cast<size_t>(r.in_tail[t])] = jump;
  }
  r.in_tail[t] = jump;
}

void incoming_move(Run& r, int32_t from, int32_t to) {
  const size_t f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  if (r.in_head[f] < 0) return;
  if (r.in_head[t] < 0) {
    r.in_head[t] = r.in_head[f];
    r.in_touched.push_back(to);
  } else {
    r.in_next[static_cast<size_t>(r.in_tail[t])] = r.in_head[f];
  }
  r.in_tail[t] = r.in_tail[f];
  r.in_head[f] = -1;
}

bool cut_tail(Run& r, const Tail& t, const Tail& k, uint32_t d) {
  std::vector<int32_t>& tu = r.units[t.unit];
  const std::vector<int32_t>& ku = r.units[k.unit];
  auto mate = [&](uint32_t index) { return ku[k.end - (t.end - index)]; };
  uint32_t s = t.end + 1 - d;
  // A relative jump into the cut that could not reach the same place of the
  // kept tail makes the cut begin at its target (which the entry then holds).
  for (uint32_t j = s + 1; j <= t.end; ++j) {
    const uint32_t to = at(r, mate(j)).addr;
    for (int32_t src = r.in_head[static_cast<size_t>(tu[j])]; src >= 0;
         src = r.in_next[static_cast<size_t>(src)])
      if (!at(r, src).deleted && !in_reach(at(r, src).addr, to)) {
        s = j;
        break;
      }
  }
  uint32_t bytes = 0;
  for (uint32_t j = s; j <= t.end; ++j) bytes += at(r, tu[j]).len;
  const int32_t dest = mate(s);
  const uint32_t from = at(r, tu[s]).addr;
  const bool short_entry = has(r, MAX_SHORT) && in_reach(from, at(r, dest).addr);
  const uint32_t entry = short_entry ? 2 : 4;
  if (bytes <= entry) return false;
  MInsn e =
      short_entry ? control_insn(K_JUMP, WORD_JMP, dest) : control_insn(K_BR, WORD_BR_IMM, dest);
  e.addr = from;
  const int32_t eid = add_insn(r, e);
  incoming_fit(r);
  if (short_entry) incoming_add(r, dest, eid);
  if (r.log) {
    std::fprintf(r.log, "tail: %u bytes at %#x -> %s %#x\n", static_cast<unsigned>(bytes),
                 static_cast<unsigned>(r.text->start_pc + from), short_entry ? "jmp" : "br",
                 static_cast<unsigned>(r.text->start_pc + at(r, dest).addr));
    for (uint32_t j = s; j <= t.end; ++j)
      std::fprintf(r.log, "  %s\n", describe(at(r, tu[j]), r.text->start_pc).c_str());
  }
  for (uint32_t j = s; j <= t.end; ++j) {
    const int32_t id = tu[j];
    const int32_t to = j == s ? eid : mate(j);
    at(r, id).deleted = true;
    at(r, id).fwd = to;
    incoming_move(r, id, to);
    tu[j] = j == s ? eid : -1;
  }
  r.stats.tail_bytes += bytes - entry;
  r.stats.tails_merged++;
  if (short_entry) r.stats.short_entries++;
  return true;
}

// Puts the tails a[0..n), which share their first d keys, in the order of
// their key strings (a string before the longer ones it begins; equal ones by
// their number).  A column at a time: the tails that end at d, then the rest
// by their key at d, each group of equal keys sorted on from d + 1.  One key
// is looked at per comparison, where a comparison of whole strings walked
// the common part of two epilogues again every time; the recursion is at
// most MAX_BODY_INSNS deep.
// From this many tails on, a column is sorted by the bytes of its keys
// (the first column of a big program holds thousands): each byte pass
// costs its count table, which a shorter column does not repay.
constexpr size_t RADIX_TAILS = 2048;

// Sorts a[0..n) by key(a[i]), a byte at a time from the low end (stable; the
// bytes that no two keys differ in are passed over).  column is scratch.
template <class Key>
void radix_sort_column(uint32_t* a, size_t n, const Key& key,
                       std::vector<std::pair<uint64_t, uint32_t>>& column) {
  column.resize(2 * n);
  std::pair<uint64_t, uint32_t>* src = column.data();
  std::pair<uint64_t, uint32_t>* dst = src + n;
  uint64_t any = 0, all = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    src[i] = {key(a[i]), a[i]};
    any |= src[i].first;
    all &= src[i].first;
  }
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if ((((any ^ all) >> shift) & 0xFF) == 0) continue;
    uint32_t start[257] = {};
    for (size_t i = 0; i < n; ++i) start[((src[i].first >> shift) & 0xFF) + 1]++;
    for (unsigned b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (size_t i = 0; i < n; ++i) dst[start[(src[i].first >> shift) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  for (size_t i = 0; i < n; ++i) a[i] = src[i].second;
}

void sort_tails(const std::vector<Tail>& tails, const Scratch<uint64_t>& keys,
                const Scratch<uint32_t>& key_at, uint32_t* a, size_t n, uint32_t d,
                std::vector<std::pair<uint64_t, uint32_t>>& column) {
  for (;; ++d) {
    uint32_t* rest = std::partition(a, a + n, [&](uint32_t t) { return tails[t].len == d; });
    std::sort(a, rest);
    n -= static_cast<size_t>(rest - a);
    a = rest;
    if (n < 2) return;
    auto key = [&](uint32_t t) { return keys[key_at[t] + d]; };
    // Mostly the whole group goes on alike (the common part of the
    // epilogues): then the next column follows without a sort.
    const uint64_t first = key(a[0]);
    size_t same = 1;
    while (same < n && key(a[same]) == first) ++same;
    if (same == n) continue;
    if (n >= RADIX_TAILS)
      radix_sort_column(a, n, key, column);
    else
      std::sort(a, a + n, [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && key(a[j]) == key(a[i])) ++j;
      if (j - i > 1) sort_tails(tails, keys, key_at, a + i, j - i, d + 1, column);
      i = j;
    }
    return;
  }
}

// Sorts distinct tail numbers.  An interval's tails are its children's
// survivors and its own leaves; where cuts fail (short tails far apart),
// thousands of them rise through every level, and there a bit per tail
// between the smallest and the largest beats a comparison sort.  The bits
// are clear again afterwards.
void sort_numbers(std::vector<int32_t>& items, std::vector<uint64_t>& bits) {
  if (items.size() <= 32) {
    std::sort(items.begin(), items.end());
    return;
  }
  uint32_t lo = UINT32_MAX, hi = 0;
  for (int32_t t : items) {
    const uint32_t u = static_cast<uint32_t>(t);
    bits[u / 64] |= uint64_t{1} << (u % 64);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  items.clear();
  for (uint32_t w = lo / 64; w <= hi / 64; ++w)
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      items.push_back(static_cast<int32_t>(w * 64 + static_cast<uint32_t>(std::countr_zero(word))));
  for (uint32_t w = lo / 64; w <= hi / 64; ++w) bits[w] = 0;
}

uint32_t merge_tails(Run& r) {
  const uint32_t before = r.stats.tail_bytes;
  // The jumps into each instruction; only the lists the last round started
  // are emptied.
  for (int32_t id : r.in_touched) r.in_head[static_cast<size_t>(id)] = -1;
  r.in_touched.clear();
  incoming_fit(r);
  // A tail ends in a terminator and reaches back over the instructions a
  // tail may hold (at most MAX_BODY_INSNS in all): `run` counts those just
  // before the place.
  std::vector<Tail>& tails = r.tails;
  tails.clear();
  for (uint32_t u = 0; u < r.units.size(); ++u) {
    const auto& ids = r.units[u];
    uint32_t run = 0;
    for (uint32_t j = 0; j < ids.size(); ++j) {
      const MInsn& m = at(r, ids[j]);
      if (m.kind == K_JUMP && m.internal) incoming_add(r, resolve(r, m.target), ids[j]);
      if (terminator(m)) {
        tails.push_back({u, j, 1 + std::min(run, MAX_BODY_INSNS - 1)});
        run = 0;
      } else {
        run = m.tail_ok ? run + 1 : 0;
      }
    }
  }
  // The trie of the tails read backwards, as its sorted leaves and the
  // lengths of their common prefixes (the LCP intervals are its branching
  // nodes); the intervals come out deepest first under each parent.  The
  // keys of tail ti are keys[key_at[ti] .. key_at[ti] + len - 1], last
  // instruction first.
  const size_t n = tails.size();
  Scratch<uint32_t>& key_at = r.tail_key_at;
  key_at.resize(n + 1);
  key_at[0] = 0;
  for (size_t ti = 0; ti < n; ++ti) key_at[ti + 1] = key_at[ti] + tails[ti].len;
  Scratch<uint64_t>& keys = r.tail_keys;
  keys.resize(key_at[n]);
  for (size_t ti = 0; ti < n; ++ti)
    for (uint32_t k = 0; k < tails[ti].len; ++k)
      keys[key_at[ti] + k] = insn_key(r, at(r, r.units[tails[ti].unit][tails[ti].end - k]));
  auto common = [&](size_t a, size_t b) {
    const uint32_t m = std::min(tails[a].len, tails[b].len);
    const uint64_t* ka = keys.data() + key_at[a];
    const uint64_t* kb = keys.data() + key_at[b];
    uint32_t k = 0;
    while (k < m && ka[k] == kb[k]) ++k;
    return k;
  };
  Scratch<uint32_t>& sorted = r.tail_order;
  sorted.resize(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = static_cast<uint32_t>(i);
  sort_tails(tails, keys, key_at, sorted.data(), n, 0, r.tail_column);
  // An open interval's child ranges and the survivors of its children are
  // the tops of two shared stacks from its bases up: children close before
  // their parent, so each interval's part lies above the one around it.
  struct Interval {
    uint32_t depth, lb, rb;
    size_t child_base, survivor_base;
  };
  std::vector<std::pair<uint32_t, uint32_t>> child_ranges;
  std::vector<int32_t> survivors, items;
  std::vector<uint64_t>& bits = r.tail_bits;
  bits.assign(n / 64 + 1, 0);
  // Merges one interval: every tail still whole at its depth enters the
  // first one in layout order; what stays whole replaces the interval's part
  // of the survivors.
  auto merge = [&](const Interval& iv) {
    items.assign(survivors.begin() + static_cast<std::ptrdiff_t>(iv.survivor_base), survivors.end());
    survivors.resize(iv.survivor_base);
    size_t c = iv.child_base;
    for (uint32_t j = iv.lb; j <= iv.rb; ++j) {
      if (c < child_ranges.size() && j == child_ranges[c].first) {
        j = child_ranges[c++].second;
        continue;
      }
      items.push_back(static_cast<int32_t>(sorted[j]));
    }
    child_ranges.resize(iv.child_base);
    sort_numbers(items, bits);
    if (items.empty()) return;
    survivors.push_back(items[0]);
    if (items.size() < 2) return;
    const Tail& keep = tails[static_cast<size_t>(items[0])];
    for (size_t i = 1; i < items.size(); ++i)
      if (!cut_tail(r, tails[static_cast<size_t>(items[i])], keep, iv.depth))
        survivors.push_back(items[i]);
  };
  std::vector<Interval> stack;
  stack.push_back({0, 0, 0, 0, 0});
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t h = i < n ? common(sorted[i - 1], sorted[i]) : 0;
    uint32_t lb = i - 1;
    bool have_child = false;
    size_t child_survivors = 0;
    while (h < stack.back().depth) {
      Interval iv = stack.back();
      stack.pop_back();
      iv.rb = i - 1;
      merge(iv);
      lb = iv.lb;
      // Its range and survivors go to the interval around it, or to the one
      // that opens here (pushed just above, with these as its first part).
      child_ranges.push_back({iv.lb, iv.rb});
      if (h > stack.back().depth) {
        have_child = true;
        child_survivors = survivors.size() - iv.survivor_base;
      }
    }
    if (h > stack.back().depth) {
      Interval fresh{h, lb, 0, child_ranges.size(), survivors.size()};
      if (have_child) {
        fresh.child_base--;
        fresh.survivor_base -= child_survivors;
      }
      stack.push_back(fresh);
    }
  }
  compact(r);
  return r.stats.tail_bytes - before;
}

// ---------------------------------------------------------------------------
// The callee proof.

bool proved_callee(Run& r, int32_t entry, uint32_t nesting);

int16_t sp_operand(const MInsn& m, unsigned ext) {
  return static_cast<int16_t>(read_word(m.bytes + ext));
}

// The depths a walk has seen live in two arrays over the instructions, the
// entries of one walk told by its stamp; a walk nested in another (a callee's
// proof inside its caller's) saves what it overwrites on a shared log and
// puts it back when it ends, and its work list lies above the outer one's on
// a shared stack.  (A hash map per walk took a heap block per instruction.)
struct ProofWalk {
  Run& r;
  uint32_t stamp;
  size_t undo_base, work_base;
  explicit ProofWalk(Run& run)
      : r(run), stamp(++run.walk_stamp), undo_base(run.walk_undo.size()), work_base(run.walk_work.size()) {
    if (r.walk_seen.size() < r.pool.size()) {
      r.walk_seen.resize(r.pool.size(), 0);
      r.walk_depth.resize(r.pool.size(), 0);
    }
  }
  ~ProofWalk() {
    for (size_t i = r.walk_undo.size(); i-- > undo_base;) {
      const auto [id, old_stamp, old_depth] = r.walk_undo[i];
      r.walk_seen[static_cast<size_t>(id)] = old_stamp;
      r.walk_depth[static_cast<size_t>(id)] = old_depth;
    }
    r.walk_undo.resize(undo_base);
    r.walk_work.resize(work_base);
  }
  // Records depth d at id unless the walk saw id before; answers whether it
  // is new, and the recorded depth.
  bool enter(int32_t id, int32_t d, int32_t* seen_depth) {
    const size_t i = static_cast<size_t>(id);
    if (i >= r.walk_seen.size()) {
      r.walk_seen.resize(r.pool.size(), 0);
      r.walk_depth.resize(r.pool.size(), 0);
    }
    if (r.walk_seen[i] == stamp) {
      *seen_depth = r.walk_depth[i];
      return false;
    }
    if (r.walk_seen[i] != 0) r.walk_undo.push_back({id, r.walk_seen[i], r.walk_depth[i]});
    r.walk_seen[i] = stamp;
    r.walk_depth[i] = d;
    return true;
  }
};

bool walk_callee(Run& r, int32_t entry, uint32_t nesting) {
  ProofWalk walk(r);
  std::vector<std::pair<int32_t, int32_t>>& work = r.walk_work;  // (instruction, bytes pushed since entry)
  work.push_back({resolve(r, entry), 0});
  uint32_t steps = 0;
  while (work.size() > walk.work_base) {
    auto [id, d] = work.back();
    work.pop_back();
    id = resolve(r, id);
    int32_t seen = 0;
    if (!walk.enter(id, d, &seen)) {
      if (seen != d) return false;
      continue;
    }
    if (++steps > MAX_PROOF_INSNS) return false;
    const MInsn& m = at(r, id);
    if (m.kind == K_RAW || m.kind == K_RETI || m.kind == K_BR || m.sp_other) return false;
    if (m.kind == K_PLAIN && !m.body_ok && !m.push && !m.pop && !m.sp_arith && !m.pcrel1 &&
        !m.pcrel2 && !m.fixed)
      return false;  // an indirect call or another hazard
    if (m.sp_ext1 && sp_operand(m, 2) >= d) return false;
    if (m.sp_ext2 && sp_operand(m, 4) >= d) return false;
    int32_t nd = d;
    if (m.push) nd += 2;
    if (m.pop) {
      if (d < 2) return false;
      nd -= 2;
    }
    if (m.sp_arith) {
      InsnDecoder dec{};
      dec.base = dec.cur = m.bytes;
      dec.limit = m.bytes + m.len;
      decode_insn(&dec);
      static const int16_t CONSTS[] = {0, 0, 1, 2, 4, 8, -1};
      int32_t v =
          dec.src_mode == OM_IMMEDIATE ? static_cast<int16_t>(dec.words[1]) : CONSTS[dec.src_mode];
      nd += dec.code == IC_SUB ? v : -v;
      if (nd < 0 || (nd % 2) != 0) return false;
    }
    if (m.kind == K_RET) {
      if (d != 0) return false;
      continue;
    }
    if (m.kind == K_CALL && (!m.internal || !proved_callee(r, m.target, nesting + 1))) return false;
    if (m.kind == K_JUMP) {
      work.push_back({m.target, nd});
      if (m.uncond) continue;
    }
    // The next instruction of its unit: a separator (-1) ends the unit.
    const int32_t at_pos = r.pos_of[static_cast<size_t>(id)];
    const int32_t next = at_pos < 0 ? -1 : r.seq.id[static_cast<size_t>(at_pos) + 1];
    if (next < 0) return false;
    work.push_back({next, nd});
  }
  return true;
}

// A recursive callee is assumed proved while its own walk runs: each
// function's own operands are checked, and the nested frames lie below.  A
// proof that leaned on such an assumption only holds when the outermost walk
// succeeds, since every failure runs up to it; so when the outermost walk
// fails, what was proved during it is forgotten (the refusal stays).
bool proved_callee(Run& r, int32_t entry, uint32_t nesting) {
  entry = resolve(r, entry);
  if (nesting > MAX_PROOF_NESTING) return false;
  uint8_t& p = r.proof[static_cast<size_t>(entry)];
  if (p == 1 || p == 3) return true;
  if (p == 2) return false;
  if (nesting == 0) r.proof_trail.clear();
  r.proof_set.push_back(entry);
  p = 3;
  bool ok = walk_callee(r, entry, nesting);
  r.proof[static_cast<size_t>(entry)] = ok ? 1 : 2;
  if (ok) r.proof_trail.push_back(entry);
  if (nesting == 0 && !ok)
    for (int32_t e : r.proof_trail) r.proof[static_cast<size_t>(e)] = 0;
  return ok;
}

// ---------------------------------------------------------------------------
// Outlining.

// The table starts small and doubles when half full: a round of the big
// programs numbers a few thousand keys, where a table sized for every
// position cleared (and faulted in) several times as much.
void dense_reset(DenseKeys& d) {
  if (d.numbers.empty()) {
    d.keys.resize(4096);
    d.numbers.assign(4096, -1);
    d.mask = 4095;
  } else {
    for (uint32_t i : d.filled) d.numbers[i] = -1;
  }
  d.filled.clear();
  d.count = 0;
}

size_t dense_slot(const DenseKeys& d, uint64_t key) {
  size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & d.mask;
  while (d.numbers[i] >= 0 && d.keys[i] != key) i = (i + 1) & d.mask;
  return i;
}

// (Asked once per position of every round: kept inline whatever the
// compiler's count of its callers' size.)
[[gnu::always_inline]] inline int32_t dense_number(DenseKeys& d, uint64_t key) {
  size_t i = dense_slot(d, key);
  if (d.numbers[i] >= 0) return d.numbers[i];
  if (2 * (d.filled.size() + 1) > d.numbers.size()) {
    const std::vector<uint64_t> keys = std::move(d.keys);
    const std::vector<int32_t> numbers = std::move(d.numbers);
    const size_t slots = 2 * numbers.size();
    d.keys.assign(slots, 0);
    d.numbers.assign(slots, -1);
    d.mask = slots - 1;
    for (uint32_t& f : d.filled) {
      const size_t j = dense_slot(d, keys[f]);
      d.keys[j] = keys[f];
      d.numbers[j] = numbers[f];
      f = static_cast<uint32_t>(j);
    }
    i = dense_slot(d, key);
  }
  d.keys[i] = key;
  d.numbers[i] = d.count;
  d.filled.push_back(static_cast<uint32_t>(i));
  return d.count++;
}

// Every array of the sequence is written whole here, so none is cleared
// first; they keep their memory from one round to the next.
void build_sequence(Run& r) {
  Sequence& s = r.seq;
  size_t n = 0;
  for (const auto& u : r.units) n += u.size() + 1;
  s.id.resize(n);
  s.unit.resize(n);
  s.index.resize(n);
  s.jump_to.resize(n);
  s.src_min.resize(n);
  s.src_max.resize(n);
  s.mark.resize(n);
  s.sym.resize(n + 1);
  s.next_landing.resize(n + 1);
  s.len_before.resize(n + 1);
  s.len_before[0] = 0;
  s.limit.resize(n);
  if (r.pos_of.size() < r.pool.size()) r.pos_of.resize(r.pool.size(), -1);
  size_t p = 0;
  for (uint32_t u = 0; u < r.units.size(); ++u) {
    const std::vector<int32_t>& ids = r.units[u];
    for (uint32_t k = 0; k < ids.size(); ++k, ++p) {
      s.id[p] = ids[k];
      s.unit[p] = u;
      s.index[p] = k;
      s.mark[p] = 0;
      r.pos_of[static_cast<size_t>(ids[k])] = static_cast<int32_t>(p);
    }
    s.id[p] = -1;
    s.unit[p] = u;
    s.index[p] = 0;
    s.mark[p] = 0;
    ++p;
  }
  // pos_of holds the position of every instruction of a unit, -1 elsewhere
  // (every resolved id is in a unit); the proofs read it too, and outline
  // empties it after them.
  auto mark_hard = [&](int32_t id) {
    int32_t q = r.pos_of[static_cast<size_t>(resolve(r, id))];
    if (q >= 0) s.mark[static_cast<size_t>(q)] |= P_HARD;
  };
  // A jump to a place of its own unit at most MAX_BODY_INSNS away is named by
  // its distance, so that equal loops and branches inside repeats compare
  // equal; whether a body may hold it is decided per occurrence.  The
  // symbols are numbered densely in the order of the positions.
  DenseKeys& dense = r.dense;
  dense_reset(dense);
  int32_t next_unique = -2;
  const bool calls_shared = has(r, MAX_THUNK) || has(r, MAX_CALLS);
  for (p = 0; p < n; ++p) {
    s.jump_to[p] = -1;
    if (s.id[p] < 0) {
      s.sym[p] = next_unique--;
      s.len_before[p + 1] = s.len_before[p];
      continue;
    }
    const MInsn& m = at(r, s.id[p]);
    s.len_before[p + 1] = s.len_before[p] + m.len;
    if (m.internal && m.target >= 0) {
      const int32_t q = r.pos_of[static_cast<size_t>(resolve(r, m.target))];
      const int64_t d = static_cast<int64_t>(q) - static_cast<int64_t>(p);
      if (has(r, MAX_JUMPS) && m.kind == K_JUMP && !m.fixed && q >= 0 &&
          s.unit[static_cast<size_t>(q)] == s.unit[p] && d < static_cast<int64_t>(MAX_BODY_INSNS) &&
          d > -static_cast<int64_t>(MAX_BODY_INSNS)) {
        s.jump_to[p] = q;
        const size_t qi = static_cast<size_t>(q);
        const int32_t from = static_cast<int32_t>(p);
        if (!(s.mark[qi] & P_LANDING)) {
          s.mark[qi] |= P_LANDING;
          s.src_min[qi] = s.src_max[qi] = from;
        } else {
          s.src_min[qi] = std::min(s.src_min[qi], from);
          s.src_max[qi] = std::max(s.src_max[qi], from);
        }
      } else {
        mark_hard(m.target);
      }
    }
    bool shared = m.body_ok || (m.call_ok && calls_shared);
    uint64_t key = 0;
    if (s.jump_to[p] >= 0) {
      shared = true;
      key = (uint64_t{2} << 62) | (static_cast<uint64_t>(read_word(m.bytes) & 0xFC00) << 16) |
            static_cast<uint32_t>(s.jump_to[p] - static_cast<int32_t>(p));
    } else if (shared) {
      key = insn_key(r, m);
    }
    s.sym[p] = shared ? dense_number(dense, key) : next_unique--;
  }
  for (int32_t t : r.ext_targets) mark_hard(t);
  for (const auto& u : r.units)
    if (!u.empty()) mark_hard(u[0]);
  uint32_t run = 0;
  uint32_t landing = static_cast<uint32_t>(n);
  s.next_landing[n] = landing;
  for (p = n; p-- > 0;) {
    if (s.mark[p] & P_LANDING) landing = static_cast<uint32_t>(p);
    s.next_landing[p] = landing;
    if (s.id[p] < 0) {
      run = 0;
      s.limit[p] = 0;
      continue;
    }
    run = run + 1;
    s.limit[p] = run;
    // Nothing before a target may run into it.
    if ((s.mark[p] & P_HARD) && !(r.broken & BREAK_TARGETS)) run = 0;
  }
  // The end marker: no other symbol equals it.
  s.sym[n] = next_unique--;
}

// Whether the occurrence at p of length c holds no place that a short jump
// from outside it reaches (the first place is the call's and may be): the
// places inside where jumps land, each with its jumps' sources within.
bool jumps_private(const Run& r, const Sequence& s, uint32_t p, uint32_t c) {
  if (r.broken & BREAK_JUMP_PRIVATE) return true;
  const int32_t lo = static_cast<int32_t>(p), hi = static_cast<int32_t>(p + c);
  for (uint32_t q = s.next_landing[p + 1]; q < p + c; q = s.next_landing[q + 1])
    if (s.src_min[q] < lo || s.src_max[q] >= hi) return false;
  return true;
}

// The legal prefix lengths of a repeated string: best[l] is the longest
// legal prefix not longer than l (0: none), where a prefix is legal when its
// instructions make a body; thunk[l] tells, where l is legal, whether the
// body ends in a call that becomes br.  Answers how far best is filled:
// beyond that no prefix is legal, and best[l] is best[answer].  (Most
// strings stop within a few instructions; the arrays are not cleared.)
// Both hold m + 1 entries at least (m is at most MAX_BODY_INSNS).
uint32_t legal_prefixes(Run& r, const Sequence& s, uint32_t p0, uint32_t m, uint32_t* best,
                        uint8_t* thunk) {
  int depth = 0;
  // A jump inside a body must land inside it, at the stack depth it leaves
  // from: depth_at[k] is the depth before instruction k, want[k] the depth a
  // forward jump to k expects (where bit k of wanted is set).  m is at most
  // MAX_BODY_INSNS, and this runs once per tree node: the arrays live on the
  // stack.
  int depth_at[MAX_BODY_INSNS + 1], want[MAX_BODY_INSNS + 1];
  uint64_t wanted = 0;
  static_assert(MAX_BODY_INSNS <= 64, "the wanted places are bits of one word");
  uint32_t reach = 0;  // the prefix must be longer than every forward target
  best[0] = 0;
  // The prefix of k + 1 instructions is legal or not.
  auto settle = [&](uint32_t k, bool legal, bool ends_thunk) {
    best[k + 1] = legal ? k + 1 : best[k];
    thunk[k + 1] = ends_thunk;
  };
  for (uint32_t k = 0; k < m; ++k) {
    const MInsn& x = at(r, s.id[p0 + k]);
    depth_at[k] = depth;
    if ((wanted >> k & 1) && want[k] != depth && !(r.broken & BREAK_JUMP_DEPTH)) return k;
    const int32_t to = s.jump_to[p0 + k];
    if (to >= 0) {
      const int64_t t = static_cast<int64_t>(k) + (to - static_cast<int64_t>(p0 + k));
      if (t < 0) return k;
      if (t <= k) {
        if (depth_at[static_cast<size_t>(t)] != depth && !(r.broken & BREAK_JUMP_DEPTH)) return k;
      } else if (t < m) {
        const size_t ti = static_cast<size_t>(t);
        if ((wanted >> ti & 1) && want[ti] != depth && !(r.broken & BREAK_JUMP_DEPTH)) return k;
        want[ti] = depth;
        wanted |= uint64_t{1} << ti;
        reach = std::max(reach, static_cast<uint32_t>(t) + 1);
      } else {
        return k;
      }
      settle(k, depth == 0 && reach <= k + 1, false);
      continue;
    }
    if (x.kind == K_CALL) {
      const bool end_thunk = has(r, MAX_THUNK) && (depth == 0 || (r.broken & BREAK_THUNK_DEPTH));
      const bool inside = has(r, MAX_CALLS) && x.internal &&
                          ((r.broken & BREAK_PROOF) || proved_callee(r, x.target, 0));
      if (end_thunk && reach <= k + 1)
        settle(k, true, true);
      else
        settle(k, inside && depth == 0 && reach <= k + 1, false);
      if (!inside) return k + 1;
      continue;
    }
    if (x.push) ++depth;
    if (x.pop) --depth;
    if (r.broken & BREAK_BALANCE) depth = 0;
    if (depth < 0) return k;
    settle(k, depth == 0 && reach <= k + 1, false);
  }
  return m;
}

// Every internal node of the suffix tree, in the post-order of the tree's
// walk (repeattree.h), gives the candidates its occurrences can be cut to
// that are longer than its parent's string.  (A cut no longer than that is
// its parent's candidate: the search for an occurrence's cut stops there.)
void collect_candidates(Run& r) {
  const Sequence& s = r.seq;
  std::vector<Candidate>& out = r.cands;
  out.clear();
  r.positions.clear();
  RepeatTree& walk = r.walk;
  repeattree_build(&walk, s.sym.data(), static_cast<int32_t>(s.sym.size()));
  const std::span<const uint32_t> leaves = walk.leaves;
  // Scratch of every node, allocated once.
  uint8_t thunk[MAX_BODY_INSNS + 1];
  uint32_t best[MAX_BODY_INSNS + 1], cut_count[MAX_BODY_INSNS + 1];
  Scratch<uint32_t>& cuts = r.cuts;
  std::vector<std::pair<uint32_t, uint32_t>>& occ = r.node_occ;
  static_assert(MAX_BODY_INSNS <= 64, "the cut lengths of a node are bits of one word");
  for (const RtNode& v : walk.nodes) {
    const size_t lo = v.leaf_lo, count = v.count;
    const uint32_t pd = v.parent_depth, m = std::min(v.depth, MAX_BODY_INSNS);
    if (pd >= m) continue;
    const uint32_t p0 = leaves[lo];
    const uint32_t filled = legal_prefixes(r, s, p0, m, best, thunk);
    // No cut is longer than the longest legal prefix.
    if (best[filled] <= pd) continue;
    // Each occurrence's cut, and per cut length above pd how many occurrences
    // have it (the lengths present are the bits of `lengths`).
    if (cuts.size() < count) cuts.resize(count);
    uint64_t lengths = 0;
    uint32_t longer = 0;
    for (size_t j = 0; j < count; ++j) {
      const uint32_t at_j = leaves[lo + j];
      uint32_t c = best[std::min(filled, s.limit[at_j])];
      while (c > pd && !jumps_private(r, s, at_j, c)) c = best[c - 1];
      if ((!has(r, MAX_INSN) && c != m) || c <= pd) c = 0;
      cuts[j] = c;
      if (c == 0) continue;
      if (!(lengths >> (c - 1) & 1)) cut_count[c] = 0;
      lengths |= uint64_t{1} << (c - 1);
      cut_count[c]++;
      longer++;
    }
    bool occ_sorted = false;
    for (uint64_t left = lengths; left != 0; left &= left - 1) {
      const uint32_t l = static_cast<uint32_t>(std::countr_zero(left)) + 1;
      Candidate cand;
      cand.len = l;
      cand.bytes = s.len_before[p0 + l] - s.len_before[p0];
      cand.thunk = thunk[l];
      cand.body = cand.bytes + (cand.thunk ? 0 : 2);
      // The occurrences cut to l or longer.
      cand.found = longer;
      longer -= cut_count[l];
      if (cand.found < 2 || cand.bytes <= ENTRY_CALL) continue;
      if (static_cast<int64_t>(cand.found) * (cand.bytes - ENTRY_CALL) <= cand.body) continue;
      // Most cut lengths do not pay: the occurrences are put in position
      // order once the first one does.
      if (!occ_sorted) {
        occ.clear();
        for (size_t j = 0; j < count; ++j)
          if (cuts[j] != 0) occ.push_back({leaves[lo + j], cuts[j]});
        std::sort(occ.begin(), occ.end());
        occ_sorted = true;
      }
      cand.pos_at = static_cast<uint32_t>(r.positions.size());
      for (const auto& [pos, c] : occ)
        if (c >= l) r.positions.push_back(pos);
      cand.pos_count = static_cast<uint32_t>(r.positions.size()) - cand.pos_at;
      out.push_back(cand);
    }
  }
}

std::span<const uint32_t> positions(const Run& r, const Candidate& c) {
  return {r.positions.data() + c.pos_at, c.pos_count};
}

// The claimed positions of a round are bits, so that whether the c <=
// MAX_BODY_INSNS positions from p are all free is seen in a word or two.
bool claimed_free(const std::vector<uint64_t>& claimed, uint32_t p, uint32_t c) {
  static_assert(MAX_BODY_INSNS <= 64, "an occurrence's claims lie in two words at most");
  const uint32_t w = p / 64, b = p % 64;
  uint64_t bits = claimed[w] >> b;
  if (b + c > 64) bits |= claimed[w + 1] << (64 - b);
  const uint64_t mask = c >= 64 ? ~uint64_t{0} : (uint64_t{1} << c) - 1;
  return (bits & mask) == 0;
}

void claim(std::vector<uint64_t>& claimed, uint32_t p) {
  claimed[p / 64] |= uint64_t{1} << (p % 64);
}

// The occurrences still free, left to right without overlaps, and the net
// saving of taking them.
int64_t price(const Run& r, const Candidate& c, std::vector<uint32_t>* valid) {
  uint32_t n = 0, end = 0;
  if (valid) valid->clear();
  for (uint32_t p : positions(r, c)) {
    if (p < end || !claimed_free(r.claimed, p, c.len)) continue;
    ++n;
    end = p + c.len;
    if (valid) valid->push_back(p);
  }
  if (n < 2) return 0;
  return static_cast<int64_t>(n) * (c.bytes - ENTRY_CALL) - c.body;
}

// SP offsets of a body: +2 for whatever lies beyond the body's own pushes.
uint16_t body_sp(uint16_t ext, int depth) {
  int16_t off = static_cast<int16_t>(ext);
  return off >= 2 * depth ? static_cast<uint16_t>(ext + 2) : ext;
}

void take(Run& r, const Candidate& c, const std::vector<uint32_t>& valid, int64_t saving) {
  const Sequence& s = r.seq;
  std::vector<int32_t> body;
  int depth = 0;
  for (uint32_t k = 0; k < c.len; ++k) {
    MInsn copy = at(r, s.id[valid[0] + k]);
    copy.origin = -1;
    copy.fwd = -1;
    copy.deleted = false;
    if (copy.sp_ext1) write_word(copy.bytes + 2, body_sp(read_word(copy.bytes + 2), depth));
    if (copy.sp_ext2) write_word(copy.bytes + 4, body_sp(read_word(copy.bytes + 4), depth));
    if (copy.push) ++depth;
    if (copy.pop) --depth;
    if (copy.kind == K_JUMP) {
      // A short jump inside the body goes to the body's own copy, which is
      // created before it when it jumps back and is patched below otherwise.
      copy.target =
          -1 - static_cast<int32_t>(s.jump_to[valid[0] + k] - static_cast<int32_t>(valid[0]));
      r.stats.jumps_in_bodies++;
    }
    if (copy.kind == K_CALL) {
      if (c.thunk && k + 1 == c.len) {
        write_word(copy.bytes, WORD_BR_IMM);
        copy.kind = K_BR;
        copy.call_ok = false;
        r.stats.thunks++;
      } else {
        r.stats.calls_in_bodies++;
      }
    }
    body.push_back(add_insn(r, copy));
  }
  for (int32_t id : body)
    if (at(r, id).kind == K_JUMP && at(r, id).target < 0)
      at(r, id).target = body[static_cast<size_t>(-1 - at(r, id).target)];
  if (!c.thunk) {
    MInsn ret;
    ret.kind = K_RET;
    ret.len = 2;
    write_word(ret.bytes, WORD_RET);
    ret.tail_ok = true;
    body.push_back(add_insn(r, ret));
  }
  const int32_t proc_entry = body[0];
  if (r.log) {
    uint32_t calls = 0, jumps = 0;
    for (int32_t id : body) {
      calls += at(r, id).kind == K_CALL;
      jumps += at(r, id).kind == K_JUMP;
    }
    std::fprintf(r.log, "outline: %u bytes x %zu%s%s%s, saves %lld\n",
                 static_cast<unsigned>(c.bytes), valid.size(),
                 c.thunk ? " (thunk: ends in br)" : "", calls ? " (calls inside)" : "",
                 jumps ? " (jumps inside)" : "", static_cast<long long>(saving));
    for (uint32_t p : valid)
      std::fprintf(r.log, "  at %#x\n",
                   static_cast<unsigned>(r.text->start_pc + at(r, s.id[p]).addr));
    for (int32_t id : body)
      std::fprintf(r.log, "  | %s\n", describe(at(r, id), 0).substr(5).c_str());
  }
  r.units.push_back(body);
  for (uint32_t p : valid) {
    MInsn e = control_insn(K_CALL, WORD_CALL_IMM, proc_entry);
    e.kind = K_CALL;
    e.uncond = false;
    e.tail_ok = true;
    e.call_ok = true;
    e.addr = at(r, s.id[p]).addr;
    const int32_t eid = add_insn(r, e);
    for (uint32_t k = 0; k < c.len; ++k) {
      claim(r.claimed, p + k);
      MInsn& x = at(r, s.id[p + k]);
      x.deleted = true;
      x.fwd = eid;
      x.after = k > 0;
      r.units[s.unit[p + k]][s.index[p + k]] = k == 0 ? eid : -1;
    }
  }
  r.stats.procs++;
  r.stats.outline_bytes += static_cast<uint32_t>(saving);
}

uint32_t outline(Run& r) {
  const uint32_t before = r.stats.outline_bytes;
  build_sequence(r);
  for (int32_t e : r.proof_set) r.proof[static_cast<size_t>(e)] = 0;
  r.proof_set.clear();
  r.proof.resize(r.pool.size(), 0);
  collect_candidates(r);
  for (int32_t id : r.seq.id)
    if (id >= 0) r.pos_of[static_cast<size_t>(id)] = -1;
  const std::vector<Candidate>& cands = r.cands;
  r.claimed.assign(r.seq.sym.size() / 64 + 2, 0);
  std::vector<uint32_t>& valid = r.valid;
  if (has(r, MAX_NET)) {
    // The best saving, then the earliest first position, then the first
    // found: no two entries are equal, so the order of the takes does not
    // depend on how the heap is arranged (it is made in one go).
    struct Entry {
      int64_t saving;
      uint64_t rank;  // (~first position, ~index): larger is earlier
      bool operator<(const Entry& o) const {
        return saving < o.saving || (saving == o.saving && rank < o.rank);
      }
    };
    auto entry = [&](int64_t saving, size_t i) {
      const uint64_t first = positions(r, cands[i])[0];
      return Entry{saving, (~first & 0xFFFFFFFFu) << 32 | (~static_cast<uint64_t>(i) & 0xFFFFFFFFu)};
    };
    std::vector<Entry> heap;
    for (size_t i = 0; i < cands.size(); ++i) {
      int64_t sv = price(r, cands[i], nullptr);
      if (sv > 0) heap.push_back(entry(sv, i));
    }
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const Entry top = heap.back();
      heap.pop_back();
      const size_t i = ~top.rank & 0xFFFFFFFFu;
      const Candidate& c = cands[i];
      int64_t now = price(r, c, &valid);
      if (now != top.saving) {
        if (now > 0) {
          heap.push_back(entry(now, i));
          std::push_heap(heap.begin(), heap.end());
        }
        continue;
      }
      take(r, c, valid, now);
    }
  } else {
    std::vector<size_t> order(cands.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      uint64_t x = uint64_t{cands[a].found} * cands[a].bytes,
               y = uint64_t{cands[b].found} * cands[b].bytes;
      if (x != y) return x > y;
      return positions(r, cands[a])[0] < positions(r, cands[b])[0];
    });
    for (size_t i : order) {
      int64_t now = price(r, cands[i], &valid);
      if (now > 0) take(r, cands[i], valid, now);
    }
  }
  compact(r);
  return r.stats.outline_bytes - before;
}

// ---------------------------------------------------------------------------
// The stack growth: created calls nested inside each other.

uint32_t nesting(Run& r, int32_t proc_entry, std::unordered_map<int32_t, uint32_t>& memo,
                 const std::unordered_map<int32_t, uint32_t>& unit_of) {
  auto found = memo.find(proc_entry);
  if (found != memo.end()) return found->second;
  memo[proc_entry] = 1;  // (no cycles arise; this only guards the walk)
  uint32_t n = 1;
  for (int32_t id : r.units[unit_of.at(proc_entry)]) {
    const MInsn& m = at(r, id);
    if ((m.kind != K_CALL && m.kind != K_BR) || !m.internal) continue;
    int32_t t = resolve(r, m.target);
    if (!unit_of.count(t)) continue;
    uint32_t inner = nesting(r, t, memo, unit_of);
    n = std::max(n, m.kind == K_CALL ? inner + 1 : inner);
  }
  memo[proc_entry] = n;
  return n;
}

uint32_t stack_growth(Run& r) {
  std::unordered_map<int32_t, uint32_t> unit_of, memo;
  for (uint32_t u = 1; u < r.units.size(); ++u)
    if (!r.units[u].empty()) unit_of[r.units[u][0]] = u;
  uint32_t deepest = 0;
  for (auto& [entry, u] : unit_of) {
    (void)u;
    deepest = std::max(deepest, nesting(r, entry, memo, unit_of));
  }
  return 2 * deepest;
}

}  // namespace

CodeRegion* optmax_run(CodeRegion* text, TargetMap* map, uint32_t strategies, uint32_t* main_size) {
  Run r;
  r.text = text;
  r.strategies = strategies;
  r.log = opt430_state.log;
  r.broken = broken_checks();
  decode_text(r);
  const uint32_t rounds = has(r, MAX_ROUNDS) ? ROUND_LIMIT : 1;
  for (uint32_t round = 0; round < rounds; ++round) {
    if (r.log) std::fprintf(r.log, "round %u\n", static_cast<unsigned>(round + 1));
    uint32_t saved = 0;
    layout(r);
    if (has(r, MAX_TAIL)) {
      saved += merge_tails(r);
      // Only the log of the outlining shows the places of the merged code:
      // nothing else reads them before the next round lays the code out.
      if (r.log) layout(r);
    }
    saved += outline(r);
    r.stats.rounds = round + 1;
    if (r.log)
      std::fprintf(r.log, "round %u saved %u bytes\n", static_cast<unsigned>(round + 1), saved);
    if (saved == 0) break;
  }
  // Units emptied by merging drop out of the layout by themselves.
  layout(r);
  uint32_t total = 0;
  for (const auto& u : r.units)
    for (int32_t id : u) total += at(r, id).len;
  const uint32_t main_end =
      r.units[0].empty() ? 0 : at(r, r.units[0].back()).addr + at(r, r.units[0].back()).len;
  if (total >= text->size) return nullptr;

  // Where every old byte went.
  std::vector<uint32_t> nmap(text->size + 1, 0);
  for (uint32_t o = 0; o < text->size; ++o) {
    int32_t id = r.id_at[o];
    const uint32_t within = o - static_cast<uint32_t>(at(r, id).origin);
    if (!at(r, id).deleted) {
      nmap[o] = at(r, id).addr + within;
      continue;
    }
    bool after = false;
    while (at(r, id).deleted) {
      after |= at(r, id).after;
      id = at(r, id).fwd;
    }
    nmap[o] = at(r, id).addr + (after ? at(r, id).len : 0);
  }
  nmap[text->size] = main_end;

  // Not full, like the ordinary run's new text: nothing reads its offsets
  // or reference counts.
  CodeRegion* c = coderegion_create(total, text->start_pc, nullptr, nullptr, false);
  const uint32_t start = text->start_pc;
  for (const auto& u : r.units) {
    for (int32_t id : u) {
      const MInsn& m = at(r, id);
      uint8_t* dst = c->bytes + m.addr;
      std::memcpy(dst, m.bytes, m.len);
      if (m.kind == K_RAW) {
        // A hole stays a hole for the second listing, which then decodes the
        // instructions after it where they begin.
        c->infos[m.addr].attrs |= BI_UNUSED;
        c->infos[m.addr].len = 1;
      } else if (m.kind == K_JUMP) {
        const uint32_t to = at(r, resolve(r, m.target)).addr;
        if (!in_reach(m.addr, to)) {
          std::fprintf(
              stderr,
              "!W warning: a jump at %#x cannot reach %#x; --compress=max falls back to -O.\n",
              static_cast<unsigned>(start + m.addr), static_cast<unsigned>(start + to));
          return nullptr;
        }
        const int32_t off = (static_cast<int32_t>(to) - static_cast<int32_t>(m.addr) - 2) / 2;
        write_word(dst, static_cast<uint16_t>((read_word(m.bytes) & 0xFC00) | (off & 0x3FF)));
      } else if (m.kind == K_CALL || m.kind == K_BR) {
        const uint32_t to = m.internal ? start + at(r, resolve(r, m.target)).addr : m.ext_target;
        write_word(dst + 2, static_cast<uint16_t>(to));
      } else if ((m.pcrel1 || m.pcrel2) && m.origin >= 0) {
        // A PC-relative operand keeps addressing the same thing.
        for (unsigned ext : {2u, 4u}) {
          if (!(ext == 2 ? m.pcrel1 : m.pcrel2) || ext + 2 > m.len) continue;
          uint32_t t =
              (start + static_cast<uint32_t>(m.origin) + ext + read_word(m.bytes + ext)) & 0xFFFF;
          if (t >= start && t - start < text->size) t = start + nmap[t - start];
          write_word(dst + ext, static_cast<uint16_t>(t - (start + m.addr + ext)));
        }
      }
    }
  }
  for (TargetPair& p : map->pairs) p.new_off = nmap[p.old_off];
  // The new place of every old byte, where the rewriting of stored code
  // addresses looks for the operands it fills (their instructions stay).
  if (text->newoff.size() >= text->size)
    std::copy_n(nmap.begin(), text->size, text->newoff.begin());
  r.stats.stack_growth = stack_growth(r);
  if (r.log)
    std::fprintf(
        r.log,
        "summary: %u rounds, tails %u (%u bytes, %u short entries), procedures %u (%u bytes, %u "
        "thunks, %u calls and %u jumps inside), stack growth %u bytes\n",
        r.stats.rounds, r.stats.tails_merged, r.stats.tail_bytes, r.stats.short_entries,
        r.stats.procs, r.stats.outline_bytes, r.stats.thunks, r.stats.calls_in_bodies,
        r.stats.jumps_in_bodies, r.stats.stack_growth);
  OptMaxState& st = optmax_state;
  st.active = true;
  st.text_start = start;
  st.new_of_old = std::move(nmap);
  st.compressed_size = total;
  st.stats = r.stats;
  *main_size = main_end;
  return c;
}

uint32_t optmax_map_address(uint32_t address) {
  const OptMaxState& st = optmax_state;
  if (address == 0xFFFFFFFFu) return st.text_start + st.compressed_size;
  const uint32_t size = static_cast<uint32_t>(st.new_of_old.size()) - 1;
  if (address < st.text_start || address > st.text_start + size) {
    std::fprintf(stderr, "Internal Error - lookup target out of range.\n");
    throw CompressorAbort{};
  }
  return st.text_start + st.new_of_old[address - st.text_start];
}
