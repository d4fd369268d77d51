// MSP430 decoding, classification and listings.
//
// The decoder is table driven: the opcode word selects format I (two
// operands, bits 15-12 >= 4), format III (relative jumps, bits 15-13 = 001) or
// format II (one operand, bits 15-10 = 000100); everything else is "???".
// The As/Ad fields and the register number select an operand mode from two
// small tables, which fold in the constant generators R2 and R3.
//
// The disassembly pass walks a region from offset 0, one instruction at a
// time, and leaves in each ByteInfo what the compressor needs to know:
//
//   T X C J a b   0010 4130            ret
//   ^ ^ ^ ^ ^ ^
//   | | | | | `- second extension word is an SP offset ("b") or PC-relative ("B")
//   | | | | `--- first extension word likewise ("a" / "A")
//   | | | `----- absolute branch (mov #imm,PC)
//   | | `------- call #imm
//   | `--------- pinned: must not move into a created procedure
//   `----------- some branch, call, vector or function literal lands here
//
// Listing addresses are offsets from the region's start.  A "T" shows only for
// targets known when the line is written (vectors, literals and earlier
// forward branches), because each line is written right after its own
// instruction is classified.
//
// Beside the listing marks the pass records hazards: facts (a write to PC, a
// call in any form, a use of PC's own value, an invalid word, ...) that make
// an instruction unfit for a procedure body.  They are kept apart from the
// listing marks so that listings show exactly what the marks mean.
#include "compress/decode430.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/ccrecords.h"
#include "util/fault.h"
#include "util/pages.h"


namespace {

const char* const REGISTER_NAMES[16] = {"PC", "SP", "SR", "CG2", "R4",  "R5",  "R6",  "R7",
                                        "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"};

// [As][register class]: PC, SP, SR, CG2, R4-R15.
const uint8_t SOURCE_MODES[4][5] = {
    {OM_REGISTER, OM_REGISTER, OM_REGISTER, OM_CONST0, OM_REGISTER},
    {OM_SYMBOLIC, OM_INDEXED, OM_ABSOLUTE, OM_CONST1, OM_INDEXED},
    {OM_INDIRECT, OM_INDIRECT, OM_CONST4, OM_CONST2, OM_INDIRECT},
    {OM_IMMEDIATE, OM_AUTOINC, OM_CONST8, OM_CONSTM1, OM_AUTOINC},
};

// [Ad][register class].
const uint8_t DEST_MODES[2][5] = {
    {OM_REGISTER, OM_REGISTER, OM_REGISTER, OM_REGISTER, OM_REGISTER},
    {OM_SYMBOLIC, OM_INDEXED, OM_ABSOLUTE, OM_INDEXED, OM_INDEXED},
};

const OpcodeEntry INVALID_ENTRY = {IC_INVALID, "???"};

// By bits 15-12, from 4 on.
const OpcodeEntry FORMAT1[12] = {
    {IC_MOV, "mov"},   {IC_ADD, "add"}, {IC_ADDC, "addc"}, {IC_SUBC, "subc"},
    {IC_SUB, "sub"},   {IC_CMP, "cmp"}, {IC_DADD, "dadd"}, {IC_BIT, "bit"},
    {IC_BIC, "bic"},   {IC_BIS, "bis"}, {IC_XOR, "xor"},   {IC_AND, "and"},
};

// By bits 9-7; selector 7 is no instruction.
const OpcodeEntry FORMAT2[7] = {
    {IC_RRC, "rrc"},   {IC_SWPB, "swpB"}, {IC_RRA, "rra"},   {IC_SXT, "sxt"},
    {IC_PUSH, "push"}, {IC_CALL, "call"}, {IC_RETI, "reti"},
};

// By bits 12-10.
const OpcodeEntry FORMAT3[8] = {
    {0x94, "jne"}, {0x95, "jeq"}, {0x96, "jnc"}, {0x97, "jc"},
    {0x98, "jn"},  {0x99, "jge"}, {0x9A, "jl"},  {0x9B, "jmp"},
};

unsigned reg_class(unsigned reg) { return reg < 4 ? reg : 4; }

// Next word at the cursor; words beyond the readable memory read as 0, so that
// a region never lets the decoder run off its buffer.
uint16_t fetch(InsnDecoder* d) {
  uint16_t w = 0;
  if (d->cur < d->limit) w = d->cur[0];
  if (d->cur + 1 < d->limit) w = static_cast<uint16_t>(w | d->cur[1] << 8);
  d->cur += 2;
  return w;
}

void take_entry(InsnDecoder* d, const OpcodeEntry& e) {
  d->code = e.code;
  // The tables' names are zero-padded to the array's size, so a copy of the
  // whole array leaves the same bytes as clearing it and copying the name,
  // without the per-instruction calls for that.
  static_assert(sizeof d->mnemonic == sizeof e.mnemonic);
  std::memcpy(d->mnemonic, e.mnemonic, sizeof d->mnemonic);
}

char* append(char* out, const char* end, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
char* append(char* out, const char* end, const char* fmt, ...) {
  if (out >= end) return out;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, static_cast<size_t>(end - out), fmt, ap);
  va_end(ap);
  if (n < 0) return out;
  return out + std::min<ptrdiff_t>(n, end - out - 1);
}

bool writes_destination(unsigned code) { return code != IC_CMP && code != IC_BIT; }

void count_ref(CodeRegion* r, uint32_t off) {
  if (!r->refs.empty() && r->refs[off] != 0xFFFF) r->refs[off]++;
}

// call #imm / mov #imm,PC: the immediate is an address.
void absolute_target(CodeRegion* r, uint32_t p, uint16_t t) {
  ByteInfo& info = r->infos[p];
  if (r->start_pc <= t && t <= r->start_pc + r->size) {
    uint32_t off = t - r->start_pc;
    r->targets[p] = static_cast<int32_t>(off);
    if (off < r->size) {
      r->infos[off].flags |= BI_TARGET;
      count_ref(r, off);
    }
    return;
  }
  r->targets[p] = t;
  link_warning(
               "warning: %s target %#x at pc offset %#x is outside of the text area.\n"
               "  If this is intentional, please ignore this message.\n"
               "  Otherwise, this may indicate an internal error.\n",
               (info.flags & BI_CALL) ? "CALL" : "BR", static_cast<unsigned>(t),
               static_cast<unsigned>(p));
  contact_line();
}

void relative_target(CodeRegion* r, uint32_t p, uint16_t w) {
  int32_t d = w & 0x3FF;
  if (d & 0x200) d -= 0x400;
  int32_t t = static_cast<int32_t>(p) + 2 * d + 2;
  r->targets[p] = t;
  uint32_t ut = static_cast<uint32_t>(t);
  if (ut <= r->size) {
    if (ut < r->size) {
      r->infos[ut].flags |= BI_TARGET;
      count_ref(r, ut);
    }
    return;
  }
  std::fprintf(stderr, "warning - Branch out of range at offset %#x target %#x, text->size %#x\n",
               static_cast<unsigned>(p), static_cast<unsigned>(ut), static_cast<unsigned>(r->size));
}

// A symbolic operand addresses (address of its extension word + the word).
// When that lands inside the region, the byte is marked so that no procedure
// body swallows it, and the rewriting can follow it to its new place.
void note_pcrel_reference(CodeRegion* r, uint32_t p, unsigned ext_offset, uint16_t ext) {
  uint32_t a = (r->start_pc + p + ext_offset + ext) & 0xFFFF;
  if (a >= r->start_pc && a - r->start_pc < r->size) r->infos[a - r->start_pc].hazards |= BH_DATA_REF;
}

// Pops (mov @SP+,dst) still have a destination that may be SP-relative,
// PC-relative or PC itself; the table's "done" after the pop mark would let
// such a destination move without its fix-up.
void classify_pop_destination(CodeRegion* r, InsnDecoder* d, ByteInfo& info, uint32_t p) {
  if (d->dst_mode == OM_INDEXED && d->dst_reg == REG_SP) {
    info.sp_ext1 = 1;
    info.hazards |= BH_SP_SELF;
  }
  if (d->dst_mode == OM_SYMBOLIC) {
    if (!fault_injected("body-pcrel")) info.attrs |= BI_PINNED;
    info.pcrel_ext1 = 1;
    note_pcrel_reference(r, p, 2, d->words[1]);
  }
  if (d->dst_mode == OM_REGISTER && d->dst_reg == REG_SP) info.attrs |= BI_PINNED;
  if (d->dst_mode == OM_REGISTER && d->dst_reg == REG_PC) info.hazards |= BH_PC_WRITE;
}

}  // namespace

const char* register_name(unsigned reg) { return REGISTER_NAMES[reg & 15]; }

uint16_t read_word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void write_word(uint8_t* p, uint16_t w) {
  p[0] = static_cast<uint8_t>(w & 0xFF);
  p[1] = static_cast<uint8_t>(w >> 8);
}

CodeRegion* coderegion_create(uint32_t size, uint32_t start_pc, uint8_t* bytes,
                              const uint8_t* used, bool full, uint32_t readable) {
  CodeRegion* r = new_record<CodeRegion>();
  if (size == 0) return r;
  r->size = size;
  r->start_pc = start_pc;
  r->full = full;
  // Cleared whole right away.  resize value-initializes the records, which
  // comes out as one memset; assign with a ByteInfo{} stored them one by one.
  r->infos.reserve(size);
  populate_pages(r->infos.data(), size * sizeof(ByteInfo));
  r->infos.resize(size);
  if (bytes) {
    r->bytes = bytes;
    r->readable = readable > size ? readable : size;
    if (used)
      for (uint32_t i = 0; i < size;) {
        // Sixteen or eight bytes at a time while none of them is zero: a
        // text is nearly all placed bytes.
#if defined(__SSE2__)
        if (i + 16 <= size) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(used + i));
          if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0) {
            i += 16;
            continue;
          }
        }
#endif
        if (i + 8 <= size) {
          uint64_t w;
          std::memcpy(&w, used + i, 8);
          if (!((w - 0x0101010101010101u) & ~w & 0x8080808080808080u)) {
            i += 8;
            continue;
          }
        }
        if (!used[i]) {
          r->infos[i].attrs |= BI_UNUSED;
          r->infos[i].len = 1;
        }
        ++i;
      }
  } else {
    r->own.assign(size, 0);
    r->bytes = r->own.data();
    r->readable = size;
  }
  // targets waits for disassemble_region: the created procedures and the
  // compressed text are decoded only for a listing.
  if (full) {
    // lines is filled only when a listing is written (disassemble_region):
    // a string per byte is 32 bytes of cleared memory for each byte of text.
    r->refs.assign_zeros(size);
    r->newoff.assign_zeros(size);
  }
  return r;
}

#if defined(__SSE2__)
// Sixteen records' zero tests against one mask, as sixteen bits.
static inline unsigned zero_bits16(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i mask) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c0 = _mm_cmpeq_epi32(_mm_and_si128(v0, mask), zero);
  const __m128i c1 = _mm_cmpeq_epi32(_mm_and_si128(v1, mask), zero);
  const __m128i c2 = _mm_cmpeq_epi32(_mm_and_si128(v2, mask), zero);
  const __m128i c3 = _mm_cmpeq_epi32(_mm_and_si128(v3, mask), zero);
  const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3));
  return static_cast<unsigned>(_mm_movemask_epi8(packed));
}
#endif

// Sixteen records a step where the machine has the vectors for it: the
// marks of a 48 KiB text are tested like this twice a run, and a record at
// a time cost some fifteen instructions for each.
void byteinfo_mask_bits(const ByteInfo* infos, size_t n, uint32_t mask_a, uint64_t* a, uint32_t mask_b,
                        uint64_t* b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi32(static_cast<int>(mask_a)), vb = _mm_set1_epi32(static_cast<int>(mask_b));
#endif
  for (size_t w = 0; w * 64 < n; ++w) {
    const ByteInfo* p = infos + w * 64;
    const size_t end = std::min<size_t>(64, n - w * 64);
    uint64_t x = 0, y = 0;
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= end; k += 16) {
      const __m128i* q = reinterpret_cast<const __m128i*>(p + k);
      const __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1);
      const __m128i v2 = _mm_loadu_si128(q + 2), v3 = _mm_loadu_si128(q + 3);
      x |= static_cast<uint64_t>(~zero_bits16(v0, v1, v2, v3, va) & 0xFFFFu) << k;
      if (b) y |= static_cast<uint64_t>(~zero_bits16(v0, v1, v2, v3, vb) & 0xFFFFu) << k;
    }
#endif
    for (; k < end; ++k) {
      const uint32_t v = byteinfo_word(p[k]);
      x |= static_cast<uint64_t>((v & mask_a) != 0) << k;
      y |= static_cast<uint64_t>((v & mask_b) != 0) << k;
    }
    a[w] = x;
    if (b) b[w] = y;
  }
}

CodeRegion* coderegion_create_output(uint32_t size, uint32_t start_pc, bool with_infos) {
  CodeRegion* r = new_record<CodeRegion>();
  if (size == 0) return r;
  r->size = size;
  r->start_pc = start_pc;
  // Four bytes per byte of text, cleared: most of the fresh memory a
  // region costs, and nothing but the listings reads a new text's records.
  if (with_infos) {
    r->infos.reserve(size);
    populate_pages(r->infos.data(), size * sizeof(ByteInfo));
    r->infos.resize(size);
  }
  r->own.reserve(size);
  populate_pages(r->own.data(), size);
  r->own.assign(size, 0);
  r->bytes = r->own.data();
  r->readable = size;
  return r;
}

// The decoder and the classification are forced inline into the pass's
// loop (decode_insn and scan_insn are their callable forms): as calls per
// instruction they cost a tenth of the pass.
[[gnu::always_inline]] static inline void decode_at_cursor(InsnDecoder* d) {
  d->words[0] = d->words[1] = d->words[2] = 0;
  d->src_reg = d->src_mode = d->dst_reg = d->dst_mode = 0;
  uint16_t w = fetch(d);
  d->words[0] = w;
  d->len = 2;
  if (w >= 0x4000) {
    take_entry(d, FORMAT1[(w >> 12) - 4]);
    d->src_reg = (w >> 8) & 15;
    d->src_mode = SOURCE_MODES[(w >> 4) & 3][reg_class(d->src_reg)];
    if (mode_has_ext(d->src_mode)) {
      d->words[1] = fetch(d);
      d->len += 2;
    }
    d->dst_reg = w & 15;
    d->dst_mode = DEST_MODES[(w >> 7) & 1][reg_class(d->dst_reg)];
    if (mode_has_ext(d->dst_mode)) {
      d->words[d->len / 2] = fetch(d);
      d->len += 2;
    }
    return;
  }
  if (w >= 0x2000) {
    take_entry(d, FORMAT3[(w >> 10) & 7]);
    return;
  }
  if (w >= 0x1000 && ((w >> 7) & 7) != 7) {
    take_entry(d, FORMAT2[(w >> 7) & 7]);
    d->dst_reg = w & 15;
    d->dst_mode = SOURCE_MODES[(w >> 4) & 3][reg_class(d->dst_reg)];
    if (mode_has_ext(d->dst_mode)) {
      d->words[1] = fetch(d);
      d->len += 2;
    }
    return;
  }
  take_entry(d, INVALID_ENTRY);
}

void decode_insn(InsnDecoder* d) { decode_at_cursor(d); }

// The end of the line buffer, for the bounded appends of the formatter.
static char* line_end(InsnDecoder* d) { return d->line + LISTING_LINE_MAX; }

char* format_operand(InsnDecoder* d, char* out, unsigned mode, unsigned reg, uint16_t ext,
                     bool source) {
  char* end = line_end(d);
  switch (mode) {
    case OM_NONE: break;
    case OM_CONST0: out = append(out, end, "#0"); break;
    case OM_CONST1: out = append(out, end, "#1"); break;
    case OM_CONST2: out = append(out, end, "#2"); break;
    case OM_CONST4: out = append(out, end, "#4"); break;
    case OM_CONST8: out = append(out, end, "#8"); break;
    case OM_CONSTM1: out = append(out, end, "#-1"); break;
    case OM_REGISTER: out = append(out, end, "%s", register_name(reg)); break;
    case OM_INDEXED:
      out = append(out, end, "%d(%s)", static_cast<int>(static_cast<int16_t>(ext)), register_name(reg));
      break;
    case OM_SYMBOLIC: {
      int32_t s = static_cast<int16_t>(ext);
      uint32_t t = source ? d->pc + s + 2 : d->pc + s + d->len - 2;
      out = append(out, end, "%04X", t & 0xFFFF);
      break;
    }
    case OM_ABSOLUTE: out = append(out, end, "&%04X", static_cast<unsigned>(ext)); break;
    case OM_IMMEDIATE:
      if (ext < 20)
        out = append(out, end, "#%d", static_cast<int>(ext));
      else
        out = append(out, end, "#0x%X", static_cast<unsigned>(ext));
      break;
    case OM_INDIRECT: out = append(out, end, "@%s", register_name(reg)); break;
    case OM_AUTOINC: out = append(out, end, "@%s+", register_name(reg)); break;
    default: break;
  }
  return out;
}

void format_listing_line(InsnDecoder* d) {
  const uint8_t* start = d->cur;
  decode_insn(d);
  d->cur = start;
  char* end = line_end(d);
  char* out = d->line;
  d->pc = static_cast<uint16_t>(d->cur - d->base);
  uint16_t w = d->words[0];
  out = append(out, end, "%04X %04X", static_cast<unsigned>(d->pc), static_cast<unsigned>(w));
  d->cur += 2;
  const char* byte_suffix = (w & 0x40) ? ".B" : "";
  if (w >= 0x4000) {
    for (int k = 1; k < d->len / 2; ++k) {
      out = append(out, end, " %04X", static_cast<unsigned>(d->words[k]));
      d->cur += 2;
    }
    if (d->len < 6) out = append(out, end, "\t");
    out = append(out, end, "\t%s%s\t", d->mnemonic, byte_suffix);
    out = format_operand(d, out, d->src_mode, d->src_reg, d->words[1], true);
    out = append(out, end, ",");
    format_operand(d, out, d->dst_mode, d->dst_reg, d->len == 6 ? d->words[2] : d->words[1], false);
  } else if (w >= 0x2000) {
    int32_t off = w & 0x3FF;
    if (off & 0x200) off -= 0x400;
    append(out, end, "\t\t%s\t%04X", d->mnemonic, static_cast<unsigned>((d->pc + 2 * off + 2) & 0xFFFF));
  } else if (d->code == IC_RETI) {
    append(out, end, "\t\t%s%s", d->mnemonic, byte_suffix);
  } else {
    if (mode_has_ext(d->dst_mode)) {
      out = append(out, end, " %04X\t\t%s%s\t", static_cast<unsigned>(d->words[1]), d->mnemonic,
                   byte_suffix);
      d->cur += 2;
    } else {
      out = append(out, end, "\t\t%s%s\t", d->mnemonic, byte_suffix);
    }
    format_operand(d, out, d->dst_mode, d->dst_reg, d->words[1], true);
  }
  d->pc = static_cast<uint16_t>(d->cur - d->base);
}

[[gnu::always_inline]] static inline void scan_at(InsnDecoder* d, CodeRegion* r, uint32_t p) {
  d->cur = d->base + p;
  const uint8_t* saved = d->cur;
  decode_at_cursor(d);
  d->cur = saved;
  // The text is only wanted for a listing; formatting every instruction of
  // a large text would cost more than the rest of the pass.
  if (d->line) {
    format_listing_line(d);
  } else {
    d->cur = saved + d->len;
    d->pc = static_cast<uint16_t>(d->cur - d->base);
  }

  ByteInfo& info = r->infos[p];
  const uint16_t w = d->words[0];
  const unsigned len = d->len;
  const unsigned inside = std::min<uint32_t>(len, r->size - p);
  for (unsigned k = 1; k < inside; ++k) r->infos[p + k].attrs |= BI_CONT;
  if (p + len > r->size) info.hazards |= BH_TRUNCATED;
  if (d->code == IC_INVALID) info.hazards |= BH_INVALID;

  if (w == WORD_RET) {
    info.flags |= BI_RETURN;
    return;
  }
  if ((w & 0xFF30) == 0x4130) {
    info.attrs |= BI_POP;
    classify_pop_destination(r, d, info, p);
    return;
  }

  // Most instructions name neither PC nor SP (an immediate source, @PC+,
  // only reads its own extension word), and then nothing below applies but
  // the marks of pushes, calls and reti (whose low bits are a register field
  // too).  Format II leaves the source register 0 with no mode; jumps and
  // invalid words leave the destination 0, so they never leave here.
  if ((d->src_reg > REG_SP || d->src_mode == OM_NONE || d->src_mode == OM_IMMEDIATE) &&
      d->dst_reg > REG_SP && d->code != IC_PUSH && d->code != IC_CALL && d->code != IC_RETI)
    return;

  const bool src_ext = mode_has_ext(d->src_mode);
  // Stack-relative extension words.
  if (d->src_reg == REG_SP && d->src_mode == OM_INDEXED) info.sp_ext1 = 1;
  if (d->dst_reg == REG_SP && d->dst_mode == OM_INDEXED) {
    // The marks are bit-fields: no conditional expression can name one.
    if (src_ext)
      info.sp_ext2 = 1;
    else
      info.sp_ext1 = 1;
  }

  // PC-relative extension words.
  const bool pin_pcrel = !fault_injected("body-pcrel");
  if (d->src_mode == OM_SYMBOLIC) {
    if (pin_pcrel) info.attrs |= BI_PINNED;
    info.pcrel_ext1 = 1;
    note_pcrel_reference(r, p, 2, d->words[1]);
  }
  if (d->dst_mode == OM_SYMBOLIC) {
    if (pin_pcrel) info.attrs |= BI_PINNED;
    if (src_ext)
      info.pcrel_ext2 = 1;
    else
      info.pcrel_ext1 = 1;
    note_pcrel_reference(r, p, src_ext ? 4 : 2, src_ext ? d->words[2] : d->words[1]);
  }

  // Direct stack use.
  auto direct = [](unsigned mode) {
    return mode == OM_REGISTER || mode == OM_INDIRECT || mode == OM_AUTOINC;
  };
  if ((d->src_reg == REG_SP && direct(d->src_mode)) || (d->dst_reg == REG_SP && direct(d->dst_mode)))
    info.attrs |= BI_PINNED;

  // Uses of PC as a value, and writes to PC, that are neither branches nor
  // returns the rewriting knows how to follow.
  const bool format1 = w >= 0x4000;
  const bool format2 = w >= 0x1000 && w < 0x2000 && d->code != IC_INVALID;
  if (format1 && d->src_reg == REG_PC && (d->src_mode == OM_REGISTER || d->src_mode == OM_INDIRECT))
    info.hazards |= BH_PC_READ;
  if (d->dst_reg == REG_PC && d->dst_mode == OM_REGISTER && (format1 || format2)) {
    if (format2 && (d->code == IC_PUSH || d->code == IC_CALL))
      info.hazards |= BH_PC_READ;
    else if (format1 && !writes_destination(d->code))
      info.hazards |= BH_PC_READ;
    else if (!(d->code == IC_MOV && d->src_mode == OM_IMMEDIATE))
      info.hazards |= BH_PC_WRITE;
  }
  if (format2 && d->dst_reg == REG_PC && d->dst_mode == OM_INDIRECT) info.hazards |= BH_PC_READ;

  switch (d->code) {
    case IC_PUSH:
      info.attrs |= BI_PUSH;
      if (d->dst_reg == REG_SP) info.hazards |= BH_SP_SELF;
      break;
    case IC_MOV:
      if (d->dst_reg == REG_PC && d->dst_mode == OM_REGISTER && d->src_mode == OM_IMMEDIATE) {
        info.flags |= BI_BRANCH;
        absolute_target(r, p, d->words[1]);
      }
      break;
    case IC_CALL:
      info.hazards |= BH_CALL;
      if (d->dst_mode == OM_IMMEDIATE) {
        info.flags |= BI_CALL;
        info.attrs |= BI_PINNED;
        absolute_target(r, p, d->words[1]);
      }
      break;
    case IC_RETI: info.flags |= BI_RETURN; break;
    default:
      if (code_is_jump(d->code)) {
        info.flags |= BI_JUMP;
        relative_target(r, p, w);
      }
      break;
  }
}

void scan_insn(InsnDecoder* d, CodeRegion* r, uint32_t p) { scan_at(d, r, p); }

std::string listing_columns(const CodeRegion* r, uint32_t i) {
  const ByteInfo& b = r->infos[i];
  std::string c(6, ' ');
  if (b.flags & BI_TARGET) c[0] = 'T';
  if (b.attrs & BI_PINNED) c[1] = 'X';
  if (b.flags & BI_CALL) c[2] = 'C';
  if (b.flags & BI_BRANCH) c[3] = 'J';
  if (b.sp_ext1)
    c[4] = 'a';
  else if (b.pcrel_ext1)
    c[4] = 'A';
  if (b.sp_ext2)
    c[5] = 'b';
  else if (b.pcrel_ext2)
    c[5] = 'B';
  return c;
}

// The length of a format I instruction that names neither PC nor SP in a
// way the classification cares about (an immediate source is @PC+ and only
// reads its own extension word), or 0 for any other word.  Such
// instructions are three in four of a typical text, and all the pass has
// to say about them is their length; everything else goes through scan_at.
// The extension words follow the mode tables: As = 1 has one except with
// CG2 (#1), As = 3 only with PC (#imm); Ad = 1 always has one.
static inline unsigned plain_format1_length(uint16_t w) {
  if (w < 0x4000) return 0;
  const unsigned sreg = (w >> 8) & 15, as = (w >> 4) & 3, dreg = w & 15;
  if (dreg < 2 || sreg == 1 || (sreg == 0 && as != 3)) return 0;
  const unsigned src_ext = (as == 1 && sreg != 3) || (as == 3 && sreg == 0);
  return 2 + 2 * src_ext + 2 * ((w >> 7) & 1);
}

// What scan_at would leave for the most common words, from the words alone:
// plain format I instructions and those whose only stack use is an x(SP)
// operand, jumps, ret, pushes and pops of R2 to R15 and call #imm, some nine
// in ten of a compiler's code.  Answers the length, or 0
// for scan_at to do (the marks inside the instruction and a truncation are
// the caller's, as for scan_at's instructions).
static inline unsigned quick_scan(CodeRegion* r, uint32_t i, uint16_t w) {
  if (const unsigned len = plain_format1_length(w)) return len;
  ByteInfo& info = r->infos[i];
  const unsigned reg = w & 15;
  // Format I with a stack-relative operand x(SP) and otherwise plain: only
  // the marks of the extension words that are SP offsets.
  if (w >= 0x4000) {
    const unsigned sreg = (w >> 8) & 15, as = (w >> 4) & 3, ad = (w >> 7) & 1;
    const bool src_sp = sreg == 1 && as == 1, dst_sp = reg == 1 && ad == 1;
    const bool src_plain = sreg >= 2 || (sreg == 0 && as == 3), dst_plain = reg >= 2;
    if ((src_sp || dst_sp) && (src_sp || src_plain) && (dst_sp || dst_plain)) {
      const unsigned src_ext = src_sp || (as == 1 && sreg != 3) || (as == 3 && sreg == 0);
      if (src_sp) info.sp_ext1 = 1;
      if (dst_sp) {
        if (src_ext)
          info.sp_ext2 = 1;
        else
          info.sp_ext1 = 1;
      }
      return 2 + 2 * src_ext + 2 * ad;
    }
  }
  if ((w & 0xE000) == 0x2000) {
    info.flags |= BI_JUMP;
    relative_target(r, i, w);
    r->fixups.push_back(i);
    return 2;
  }
  if (w == WORD_RET) {
    info.flags |= BI_RETURN;
    return 2;
  }
  if ((w & 0xFFB0) == 0x4130 && reg >= 2) {  // mov(.b) @SP+,Rn
    info.attrs |= BI_POP;
    return 2;
  }
  if ((w & 0xFFB0) == 0x1200 && reg >= 2) {  // push(.b) Rn
    info.attrs |= BI_PUSH;
    return 2;
  }
  if (w == WORD_CALL_IMM && i + 3 < r->readable) {
    info.hazards |= BH_CALL;
    info.flags |= BI_CALL;
    info.attrs |= BI_PINNED;
    absolute_target(r, i, static_cast<uint16_t>(r->bytes[i + 2] | r->bytes[i + 3] << 8));
    r->fixups.push_back(i);
    return 4;
  }
  return 0;
}

void disassemble_region(CodeRegion* r, const char* listing_name) {
  if (r->size == 0) return;
  FILE* out = nullptr;
  if (listing_name) {
    out = outfile_try_create(listing_name, OUTPUT_DIAGNOSTIC, nullptr);
    if (!out) {
      std::fprintf(stderr, "can't write to %s\n", listing_name);
      throw CompressorAbort{};
    }
  }
  std::vector<char> line(out ? LISTING_LINE_MAX : 0, '\0');
  if (r->targets.size() != r->size) r->targets.assign_zeros(r->size);
  if (out && r->full && r->lines.size() != r->size) r->lines.assign(r->size, std::string());
  InsnDecoder d{};
  d.line = out ? line.data() : nullptr;
  d.base = d.cur = r->bytes;
  d.limit = r->bytes + r->readable;
  // Locals: the records are bytes, and a store to one could change any
  // member the compiler would otherwise have to load again.
  ByteInfo* const infos = r->infos.data();
  const uint8_t* const bytes = r->bytes;
  const uint32_t size = r->size, readable = r->readable;
  uint8_t start_hazards = 0;
  r->fixups.clear();
  uint32_t i = 0;
  while (i < size) {
    if (infos[i].attrs & BI_UNUSED) {
      ++i;
      continue;
    }
    // A listing shows every instruction through the formatter, so only
    // a pass without one takes the short ways.
    uint32_t len = 0;
    if (!out && i + 1 < readable) len = quick_scan(r, i, static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    if (len != 0) {
      if (i + len > size) {
        infos[i].hazards |= BH_TRUNCATED;
        len = size - i;
      }
      // len is 2, 4 or 6 but where the region ends (1 at the last byte):
      // the common two-byte case without a loop.
      if (len == 2)
        infos[i + 1].attrs |= BI_CONT;
      else
        for (uint32_t k = 1; k < len; ++k) infos[i + k].attrs |= BI_CONT;
    } else {
      scan_at(&d, r, i);
      const ByteInfo& x = infos[i];
      if ((x.flags & (BI_CALL | BI_BRANCH | BI_JUMP)) || x.pcrel_ext1 || x.pcrel_ext2) r->fixups.push_back(i);
      if (out) {
        std::fprintf(out, "%s %s\n", listing_columns(r, i).c_str(), d.line);
        if (r->full) r->lines[i] = d.line;
      }
      // An instruction cut off by the region's end only owns the bytes that
      // are there, so that every walk by len stays inside the region.
      len = d.len;
      if (i + len > size) len = size - i;
    }
    start_hazards |= infos[i].hazards;
    infos[i].len = static_cast<uint8_t>(len);
    i += len;
  }
  r->start_hazards = start_hazards;
  outfile_close(out);
}
