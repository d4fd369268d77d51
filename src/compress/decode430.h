// MSP430 instruction decoding, classification and listings: the eyes of the
// Code Compressor.  A CodeRegion is a stretch of target memory with one
// ByteInfo record per byte; the disassembly pass fills those records, and
// every later stage of the compressor reads nothing else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

// Every operand reduces to one of these modes.  OM_INDEXED .. OM_IMMEDIATE are
// exactly the modes that take an extension word.
enum OperandMode : uint8_t {
  OM_NONE = 0,
  OM_CONST0 = 1,
  OM_CONST1 = 2,
  OM_CONST2 = 3,
  OM_CONST4 = 4,
  OM_CONST8 = 5,
  OM_CONSTM1 = 6,
  OM_REGISTER = 7,
  OM_INDEXED = 8,
  OM_SYMBOLIC = 9,
  OM_ABSOLUTE = 10,
  OM_IMMEDIATE = 11,
  OM_INDIRECT = 12,
  OM_AUTOINC = 13,
};

inline bool mode_has_ext(unsigned mode) { return mode >= OM_INDEXED && mode <= OM_IMMEDIATE; }

// Instruction codes of the opcode table; they classify an instruction for the
// later stages.
enum : uint8_t {
  IC_INVALID = 0x00,
  IC_RRC = 0x01,
  IC_SWPB = 0x02,
  IC_RRA = 0x03,
  IC_SXT = 0x04,
  IC_PUSH = 0x05,
  IC_MOV = 0x06,
  IC_ADD = 0x07,
  IC_ADDC = 0x08,
  IC_SUBC = 0x09,
  IC_SUB = 0x0A,
  IC_CMP = 0x0B,
  IC_DADD = 0x0C,
  IC_BIT = 0x0D,
  IC_BIC = 0x0E,
  IC_BIS = 0x0F,
  IC_XOR = 0x10,
  IC_AND = 0x11,
  IC_CALL = 0x52,
  IC_RETI = 0x53,
  IC_JNE = 0x94,
  IC_JMP = 0x9B,
};

inline bool code_is_jump(unsigned code) { return code >= IC_JNE && code <= IC_JMP; }

enum : unsigned { REG_PC = 0, REG_SP = 1, REG_SR = 2, REG_CG2 = 3 };

constexpr uint16_t WORD_RET = 0x4130;       // mov @SP+,PC
constexpr uint16_t WORD_CALL_IMM = 0x12B0;  // call #imm
constexpr uint16_t WORD_BR_IMM = 0x4030;    // mov #imm,PC

struct OpcodeEntry {
  uint8_t code;
  char mnemonic[7];
};

constexpr size_t LISTING_LINE_MAX = 4096;

// The decoding cursor and the instruction just decoded.
struct InsnDecoder {
  char* line = nullptr;          // where the formatter writes; null: no listing wanted
  const uint8_t* cur = nullptr;  // next word to read
  uint16_t pc = 0;               // offset of the listed instruction
  uint16_t words[3] = {};        // opcode word, extension words
  uint8_t len = 0;               // 2, 4 or 6
  const uint8_t* base = nullptr; // first byte of the region
  const uint8_t* limit = nullptr;// one past the last readable byte; words beyond read as 0
  uint8_t code = 0;
  char mnemonic[7] = {};
  uint8_t src_reg = 0, src_mode = 0;
  uint8_t dst_reg = 0, dst_mode = 0;
};

// ByteInfo.flags
enum : uint8_t {
  BI_CALL = 0x01,       // call #imm starts here
  BI_JUMP = 0x02,       // relative jump (format III)
  BI_BRANCH = 0x04,     // mov #imm,PC
  BI_TARGET = 0x08,     // target of a branch, call, vector or function literal
  BI_RETURN = 0x10,     // ret or reti
  BI_CALL_SITE = 0x20,  // a call that replaced an occurrence starts here
  BI_DELETED = 0x40,    // part of a replaced occurrence that does not survive
};

// ByteInfo.attrs
enum : uint8_t {
  BI_PINNED = 0x01,       // must not move into a created procedure
  BI_CONT = 0x02,         // inside an instruction, not its start
  BI_PUSH = 0x04,
  BI_POP = 0x08,          // mov @SP+,dst other than ret
  BI_UNUSED = 0x10,       // no area placed a byte here
  BI_BLOCK_BEGIN = 0x20,  // a $cb$ symbol lies here
  BI_BLOCK_END = 0x40,    // a $ce$ symbol lies here
  BI_REPORTED = 0x80,     // a vector already reported as outside the text
};

// ByteInfo.hazards: facts that make an instruction unfit for a procedure body
// although the listing marks do not pin it.  They never show in listings.
enum : uint8_t {
  BH_PC_WRITE = 0x01,    // writes PC in a form that is not ret, reti or mov #imm,PC
  BH_PC_READ = 0x02,     // uses the value of PC (its own position)
  BH_CALL = 0x04,        // any call: the pushed return address shifts the callee's view
  BH_SP_SELF = 0x08,     // an SP-based operand of an instruction that itself moves SP (push, pop)
  BH_INVALID = 0x10,     // not an MSP430 instruction ("???")
  BH_TRUNCATED = 0x20,   // the instruction runs past the end of its region
  BH_DATA_REF = 0x40,    // this byte is addressed by a PC-relative operand
  BH_CODE_ADDR = 0x80,   // an operand holds a code address that must follow the code
};

// Four bytes a byte of text: the records of a 48 KiB text are the biggest
// block the compressor clears and walks besides the repeat tree's, so the
// length (at most 6) and the four extension-word marks share a byte.
struct ByteInfo {
  uint8_t flags = 0;
  uint8_t attrs = 0;
  uint8_t hazards = 0;
  uint8_t len : 4 = 0;         // length of the instruction starting here; 1 when unused
  uint8_t sp_ext1 : 1 = 0;     // first extension word is an SP offset
  uint8_t sp_ext2 : 1 = 0;     // second extension word is an SP offset
  uint8_t pcrel_ext1 : 1 = 0;  // first extension word is PC-relative
  uint8_t pcrel_ext2 : 1 = 0;  // second extension word is PC-relative
};
static_assert(sizeof(ByteInfo) == 4);

// A record as one word, to be tested against masks laid out like it (a
// ByteInfo with the wanted marks set, made a word the same way; memcpy keeps
// that independent of the byte order).
inline uint32_t byteinfo_word(const ByteInfo& x) {
  static_assert(sizeof(ByteInfo) == sizeof(uint32_t));
  uint32_t w;
  __builtin_memcpy(&w, &x, sizeof w);
  return w;
}

// One bit per record of infos[0, n): bit i % 64 of a[i / 64] is set when the
// record's word has a bit of mask_a, of b (unless null) when it has one of
// mask_b.  The words a record count fills (n / 64, rounded up) are written
// whole.
void byteinfo_mask_bits(const ByteInfo* infos, size_t n, uint32_t mask_a, uint64_t* a, uint32_t mask_b,
                        uint64_t* b);

// A table of one entry per byte of a region that starts as zeros without
// being cleared: its memory comes from calloc, which for the sizes of a text
// hands out fresh pages the system has zeroed already, and pages nobody
// writes (most of the reference counts) are never touched at all.  The three
// tables of a text are eight bytes for each of its bytes; clearing them was
// the largest memset of a run.
template <class T>
class ZeroArray {
 public:
  // n zeros in place of whatever was there.
  void assign_zeros(size_t n) {
    p_.reset();
    n_ = 0;
    if (n == 0) return;
    T* p = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!p) throw std::bad_alloc();
    p_.reset(p);
    n_ = n;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  T* begin() { return p_.get(); }
  T* end() { return p_.get() + n_; }
  const T* begin() const { return p_.get(); }
  const T* end() const { return p_.get() + n_; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  static_assert(std::is_trivial_v<T>, "zero bytes must be a zero value");
  std::unique_ptr<T[], Free> p_;
  size_t n_ = 0;
};

// A stretch of target memory under analysis.
struct CodeRegion {
  uint32_t size = 0;
  uint32_t start_pc = 0;
  uint8_t* bytes = nullptr;           // a view into the image, or own.data()
  uint32_t readable = 0;              // bytes readable from `bytes` on (>= size)
  std::vector<uint8_t> own;           // the buffer of a region that is not a view
  std::vector<ByteInfo> infos;
  std::vector<std::string> lines;     // listing text per instruction start (full regions with a listing)
  ZeroArray<int32_t> targets;         // branch target per instruction start (sized by disassemble_region)
  ZeroArray<uint16_t> refs;           // references per byte (full regions)
  ZeroArray<uint32_t> newoff;         // offset in the compressed text (full regions)
  // The instruction starts whose operands depend on where the code lies
  // (calls, branches, jumps, PC-relative operands), ascending, as
  // disassemble_region found them: the rewriting re-aims these and moves
  // everything else as it is.
  std::vector<uint32_t> fixups;
  // The hazards of all instruction starts as disassemble_region left them:
  // exact for those an instruction's own decoding sets (a truncation, a
  // read of PC), so that a run asks it before it looks for them.
  uint8_t start_hazards = 0;
  bool full = false;
};

// With bytes given, the region is a view of them (no copy); `readable` says how
// many bytes may be read from there, which lets the decoder read an
// instruction's words past the region's end as the memory that follows.
CodeRegion* coderegion_create(uint32_t size, uint32_t start_pc, uint8_t* bytes,
                              const uint8_t* used, bool full, uint32_t readable = 0);

// A region of its own bytes that its maker writes in full (a new text).
// Without with_infos it has no ByteInfo records: only a listing decodes it.
CodeRegion* coderegion_create_output(uint32_t size, uint32_t start_pc, bool with_infos);

uint16_t read_word(const uint8_t* p);
void write_word(uint8_t* p, uint16_t w);

const char* register_name(unsigned reg);

void decode_insn(InsnDecoder* d);
char* format_operand(InsnDecoder* d, char* out, unsigned mode, unsigned reg, uint16_t ext,
                     bool source);
void format_listing_line(InsnDecoder* d);
void scan_insn(InsnDecoder* d, CodeRegion* region, uint32_t offset);

// The whole pass: decode, classify, mark targets and, with a name, write the
// listing file.  An unwritable listing aborts the compressor run.
void disassemble_region(CodeRegion* region, const char* listing_name);

// The six marker columns of a listing line for byte i.
std::string listing_columns(const CodeRegion* region, uint32_t i);
