// The MSP430 decoder, its listing texts and the classification of the
// disassembly pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "compress/decode430.h"
#include "compress/optimize.h"
#include "driver/lkmain.h"
#include "testutil.h"

namespace {

std::vector<uint8_t> le(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) {
    b.push_back(static_cast<uint8_t>(w & 0xFF));
    b.push_back(static_cast<uint8_t>(w >> 8));
  }
  return b;
}

// A region with its own copy of the bytes, every byte used.
CodeRegion* region_of(const std::vector<uint8_t>& bytes, uint32_t start_pc = 0x1100) {
  CodeRegion* r = coderegion_create(static_cast<uint32_t>(bytes.size()), start_pc, nullptr, nullptr, true);
  std::copy(bytes.begin(), bytes.end(), r->bytes);
  return r;
}

std::string listing_of(const std::vector<uint8_t>& bytes, uint32_t offset = 0) {
  std::vector<uint8_t> buf(offset, 0);
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  std::vector<char> line(LISTING_LINE_MAX);
  InsnDecoder d{};
  d.line = line.data();
  d.base = buf.data();
  d.cur = buf.data() + offset;
  d.limit = buf.data() + buf.size();
  format_listing_line(&d);
  EXPECT_EQ(d.pc, offset + bytes.size()) << "pc after the listed instruction";
  return line.data();
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { link_reset_all(); }
};

// --- agreement with an independent disassembler ---------------------------

// The format of a decoded word as the reference file names it.
std::string format_of(const InsnDecoder& d, uint16_t w) {
  if (d.code == IC_INVALID) return "X";
  if (code_is_jump(d.code)) return "III";
  return w < 0x2000 ? "II" : "I";
}

// Words llvm-objdump 14 reads as <unknown> although they are plain MSP430
// instructions that this decoder reads:
//  - format I with @PC as source (As=2 on R0), and mov from an
//    autoincrement source to an indexed destination (LLVM's table has no such
//    pairing for mov);
//  - format II: bits 11-10 set (MSP430X encodings; this decoder ignores
//    those bits), reti with operand bits, byte forms of swpb, sxt and call,
//    single operands that are a constant 1 (R3, As=1) or @PC / #imm for the
//    operations that write their operand, call @PC, push with an indexed,
//    symbolic, absolute or @PC operand, and push.b with any memory operand.
bool llvm_reads_unknown(uint16_t w) {
  const unsigned as = (w >> 4) & 3, reg = w & 15;
  const bool byte = w & 0x40;
  if (w >= 0x4000) {
    const unsigned src = (w >> 8) & 15;
    if (src == 0 && as == 2) return true;
    return (w >> 12) == 4 && as == 3 && src != 0 && src != 2 && src != 3 && (w & 0x80);
  }
  if (w < 0x1000 || w >= 0x2000) return false;
  if (w & 0x0C00) return true;
  const unsigned sel = (w >> 7) & 7;
  if (sel == 6) return (w & 0x7F) != 0;
  if (byte && (sel == 1 || sel == 3 || sel == 5)) return true;
  if (sel <= 3) return (as == 1 && reg == 3) || (as >= 2 && reg == 0);
  if (sel == 5) return (as == 1 && reg == 3) || (as == 2 && reg == 0);
  if (sel == 4) return byte ? as != 0 : (as == 1 && reg != 3) || (as == 2 && reg == 0);
  return false;
}

TEST_F(DecodeTest, EveryOpcodeWordAgreesWithLlvmObjdump) {
  // Made by fixtures/make_objdump_ref.py from llvm-objdump -d --triple=msp430.
  std::ifstream in(fixture("fixtures/objdump_ref.txt"));
  ASSERT_TRUE(in) << "objdump_ref.txt";
  std::string line;
  unsigned covered = 0, compared = 0, crashed = 0;
  std::vector<std::string> faults;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned lo = 0, hi = 0, len = 0;
    char fmt[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%x %x %u %7s", &lo, &hi, &len, fmt), 4) << line;
    for (unsigned w = lo; w <= hi; ++w, ++covered) {
      // Fixed extension words 0x4303 (nop), as in the reference.
      const uint8_t bytes[6] = {uint8_t(w), uint8_t(w >> 8), 0x03, 0x43, 0x03, 0x43};
      InsnDecoder d{};
      d.base = d.cur = bytes;
      d.limit = bytes + 6;
      decode_insn(&d);
      const std::string mine = format_of(d, static_cast<uint16_t>(w));
      const std::string ref = fmt;
      if (ref == "C") {  // push @Rn crashes llvm-objdump 14
        ++crashed;
        continue;
      }
      char where[64];
      std::snprintf(where, sizeof where, "%04x: objdump %s/%u, decoder %s/%u", w, ref.c_str(), len,
                    mine.c_str(), static_cast<unsigned>(d.len));
      if (ref == "X") {
        // Both unknown, or one of LLVM's documented gaps.
        if (mine != "X" && !llvm_reads_unknown(static_cast<uint16_t>(w))) faults.push_back(where);
        continue;
      }
      ++compared;
      if (mine != ref || d.len != len || llvm_reads_unknown(static_cast<uint16_t>(w)))
        faults.push_back(where);
    }
  }
  EXPECT_EQ(covered, 65536u);
  EXPECT_LE(crashed, 32u);
  EXPECT_GT(compared, 40000u);
  for (size_t i = 0; i < faults.size() && i < 20; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " words disagree";
}

TEST_F(DecodeTest, DecodesModesAndLengths) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t len, src_mode, dst_mode, code;
  } cases[] = {
      {le({0x4225}), 2, OM_CONST4, OM_REGISTER, IC_MOV},          // mov #4,R5 (constant generator)
      {le({0x4035, 0x0005}), 4, OM_IMMEDIATE, OM_REGISTER, IC_MOV},  // mov #5,R5
      {le({0x4292, 0x1234, 0x5678}), 6, OM_ABSOLUTE, OM_ABSOLUTE, IC_MOV},
      {le({0x4383, 0x0004}), 4, OM_CONST0, OM_INDEXED, IC_MOV},    // mov #0,4(R3): CG2 as index base
      {le({0x4335}), 2, OM_CONSTM1, OM_REGISTER, IC_MOV},
      {le({0x1380}), 2, 0, 0, IC_INVALID},                          // format II selector 7
      {le({0x13FF}), 2, 0, 0, IC_INVALID},
      {le({0x0FFF}), 2, 0, 0, IC_INVALID},
      {le({0x12B0, 0x1234}), 4, 0, OM_IMMEDIATE, IC_CALL},
      {le({0x3FFF}), 2, 0, 0, IC_JMP},
  };
  for (const Case& c : cases) {
    InsnDecoder d{};
    d.base = d.cur = c.bytes.data();
    d.limit = d.base + c.bytes.size();
    decode_insn(&d);
    EXPECT_EQ(d.len, c.len) << std::hex << read_word(c.bytes.data());
    EXPECT_EQ(d.src_mode, c.src_mode) << std::hex << read_word(c.bytes.data());
    EXPECT_EQ(d.dst_mode, c.dst_mode) << std::hex << read_word(c.bytes.data());
    EXPECT_EQ(d.code, c.code) << std::hex << read_word(c.bytes.data());
    EXPECT_EQ(d.cur, d.base + c.len);
  }
}

// --- listing texts --------------------------------------------------------

TEST_F(DecodeTest, ListingTexts) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t offset;
    const char* text;
  } cases[] = {
      {le({0x4225}), 0, "0000 4225\t\tmov\t#4,R5"},
      {le({0x4035, 0x0005}), 0, "0000 4035 0005\t\tmov\t#5,R5"},
      {le({0x4035, 0x0013}), 0, "0000 4035 0013\t\tmov\t#19,R5"},
      {le({0x4035, 0x0014}), 0, "0000 4035 0014\t\tmov\t#0x14,R5"},
      {le({0x4292, 0x1234, 0x5678}), 0, "0000 4292 1234 5678\tmov\t&1234,&5678"},
      {le({0x4591, 0x0002, 0x0004}), 0, "0000 4591 0002 0004\tmov\t2(R5),4(SP)"},
      {le({0x4415, 0xFFFE}), 0, "0000 4415 FFFE\t\tmov\t-2(R4),R5"},
      {le({0x4475}), 0, "0000 4475\t\tmov.B\t@R4+,R5"},
      {le({0x4526}), 0, "0000 4526\t\tmov\t@R5,R6"},
      {le({0x4335}), 0, "0000 4335\t\tmov\t#-1,R5"},
      {le({0x4503}), 0, "0000 4503\t\tmov\tR5,CG2"},
      {le({0x4130}), 0, "0000 4130\t\tmov\t@SP+,PC"},
      {le({0x4015, 0x0010}), 4, "0004 4015 0010\t\tmov\t0016,R5"},     // symbolic source
      {le({0x4290, 0x0200, 0x0008}), 0, "0000 4290 0200 0008\tmov\t&0200,000C"},  // symbolic destination
      {le({0x4580, 0xFFF0}), 2, "0002 4580 FFF0\t\tmov\tR5,FFF4"},     // wraps below 0
      {le({0x120B}), 0, "0000 120B\t\tpush\tR11"},
      {le({0x1230, 0x1234}), 0, "0000 1230 1234\t\tpush\t#0x1234"},
      {le({0x1210, 0x0010}), 2, "0002 1210 0010\t\tpush\t0014"},
      {le({0x12B0, 0x1234}), 0, "0000 12B0 1234\t\tcall\t#0x1234"},
      {le({0x1300}), 0, "0000 1300\t\treti"},
      {le({0x1085}), 0, "0000 1085\t\tswpB\tR5"},
      {le({0x1156, 0x0004}), 0, "0000 1156 0004\t\trra.B\t4(R6)"},
      {le({0x3FFF}), 0, "0000 3FFF\t\tjmp\t0000"},
      {le({0x2002}), 0x10, "0010 2002\t\tjne\t0016"},
      {le({0x3BFE}), 0, "0000 3BFE\t\tjl\tFFFE"},
      {le({0x0000}), 0, "0000 0000\t\t???\t"},
      {le({0x13C0}), 0, "0000 13C0\t\t???.B\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(listing_of(c.bytes, c.offset), c.text);
}

// --- classification -------------------------------------------------------

struct Marks {
  uint8_t flags, attrs, sp1, sp2, pc1, pc2;
};

Marks classify(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> padded = bytes;
  padded.resize(padded.size() + 8, 0x03);  // room so that no target falls outside
  CodeRegion* r = region_of(padded);
  testing::internal::CaptureStderr();
  disassemble_region(r, nullptr);
  testing::internal::GetCapturedStderr();
  const ByteInfo& b = r->infos[0];
  return {static_cast<uint8_t>(b.flags & ~BI_TARGET), b.attrs, b.sp_ext1, b.sp_ext2, b.pcrel_ext1,
          b.pcrel_ext2};
}

TEST_F(DecodeTest, ClassifiesStackAndPcUse) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Marks want;
  } cases[] = {
      {"ret", le({0x4130}), {BI_RETURN, 0, 0, 0, 0, 0}},
      {"pop R10", le({0x413A}), {0, BI_POP, 0, 0, 0, 0}},
      {"mov.b @SP+,PC", le({0x4170}), {0, BI_POP, 0, 0, 0, 0}},
      {"mov 4(SP),R15", le({0x411F, 0x0004}), {0, 0, 1, 0, 0, 0}},
      {"mov #1,4(SP)", le({0x4391, 0x0004}), {0, 0, 1, 0, 0, 0}},
      {"mov 2(R5),4(SP)", le({0x4591, 0x0002, 0x0004}), {0, 0, 0, 1, 0, 0}},
      {"mov &x,sym", le({0x4290, 0x0200, 0x0008}), {0, BI_PINNED, 0, 0, 0, 1}},
      {"mov R5,sym", le({0x4580, 0x0008}), {0, BI_PINNED, 0, 0, 1, 0}},
      {"mov sym,R5", le({0x4015, 0x0008}), {0, BI_PINNED, 0, 0, 1, 0}},
      {"mov SP,R4", le({0x4104}), {0, BI_PINNED, 0, 0, 0, 0}},
      {"add #4,SP", le({0x5221}), {0, BI_PINNED, 0, 0, 0, 0}},
      {"push R11", le({0x120B}), {0, BI_PUSH, 0, 0, 0, 0}},
      {"push 2(SP)", le({0x1211, 0x0002}), {0, BI_PUSH, 1, 0, 0, 0}},
      {"reti", le({0x1300}), {BI_RETURN, 0, 0, 0, 0, 0}},
      {"jmp $", le({0x3FFF}), {BI_JUMP, 0, 0, 0, 0, 0}},
      {"call #f", le({0x12B0, 0x1104}), {BI_CALL, BI_PINNED, 0, 0, 0, 0}},
      {"br #f", le({0x4030, 0x1104}), {BI_BRANCH, 0, 0, 0, 0, 0}},
      {"mov.b #f,PC", le({0x4070, 0x1104}), {BI_BRANCH, 0, 0, 0, 0, 0}},
      {"mov R12,PC", le({0x4C00}), {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Marks m = classify(c.bytes);
    EXPECT_EQ(m.flags, c.want.flags) << c.what;
    EXPECT_EQ(m.attrs, c.want.attrs) << c.what;
    EXPECT_EQ(m.sp1, c.want.sp1) << c.what;
    EXPECT_EQ(m.sp2, c.want.sp2) << c.what;
    EXPECT_EQ(m.pc1, c.want.pc1) << c.what;
    EXPECT_EQ(m.pc2, c.want.pc2) << c.what;
  }
}

// Instructions the listing marks do not pin but that no procedure body may
// hold.
TEST_F(DecodeTest, RecordsHazardsForBodies) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t hazards;
  } cases[] = {
      {"mov R12,PC", le({0x4C00}), BH_PC_WRITE},
      {"br &x", le({0x4210, 0x0200}), BH_PC_WRITE},
      {"add R15,PC", le({0x5F00}), BH_PC_WRITE},
      {"br 2(R13)", le({0x4D10, 0x0002}), BH_PC_WRITE},
      {"mov.b @SP+,PC", le({0x4170}), BH_PC_WRITE},
      {"call R13", le({0x128D}), BH_CALL},
      {"call &x", le({0x1292, 0x0200}), BH_CALL},
      {"call #f", le({0x12B0, 0x1104}), BH_CALL},
      {"mov PC,R5", le({0x4005}), BH_PC_READ},
      {"push PC", le({0x1200}), BH_PC_READ},
      {"cmp R5,PC", le({0x9500}), BH_PC_READ},
      {"push 2(SP)", le({0x1211, 0x0002}), BH_SP_SELF},
      {"mov @SP+,2(SP)", le({0x41B1, 0x0002}), BH_SP_SELF},
      {"???", le({0x0123}), BH_INVALID},
      {"mov #5,R5", le({0x4035, 0x0005}), 0},
      {"br #f", le({0x4030, 0x1104}), 0},
      {"ret", le({0x4130}), 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> padded = c.bytes;
    padded.resize(padded.size() + 8, 0x03);
    CodeRegion* r = region_of(padded);
    testing::internal::CaptureStderr();
    disassemble_region(r, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->infos[0].hazards, c.hazards) << c.what;
  }
}

// A pop into a PC-relative or SP-relative destination still needs the
// fix-ups of its extension word.
TEST_F(DecodeTest, PopDestinationsAreClassified) {
  Marks sym = classify(le({0x41B0, 0x0010}));  // mov @SP+,sym
  EXPECT_EQ(sym.attrs, BI_POP | BI_PINNED);
  EXPECT_EQ(sym.pc1, 1);
  Marks sp = classify(le({0x41B1, 0x0002}));  // mov @SP+,2(SP)
  EXPECT_EQ(sp.attrs, BI_POP);
  EXPECT_EQ(sp.sp1, 1);
}

// --- targets ----------------------------------------------------------------

TEST_F(DecodeTest, AbsoluteTargetsInsideAndOutside) {
  // call #0x1108 (inside), nop, br #0x2000 (outside), mov #0,R3 at 0x1108.
  CodeRegion* r = region_of(le({0x12B0, 0x1108, 0x4303, 0x4303, 0x4030, 0x2000, 0x4303}));
  testing::internal::CaptureStderr();
  disassemble_region(r, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->targets[0], 8);
  EXPECT_TRUE(r->infos[8].flags & BI_TARGET);
  EXPECT_EQ(r->refs[8], 1);
  EXPECT_EQ(r->targets[8], 0x2000);
  EXPECT_EQ(err,
            "!W warning: BR target 0x2000 at pc offset 0x8 is outside of the text area.\n"
            "  If this is intentional, please ignore this message.\n"
            "  Otherwise, this may indicate an internal error.\n"
            "  Please contact Quillmarsh " +
                std::string(support_address()) + ".\n");
}

TEST_F(DecodeTest, CallOutsideNamesCall) {
  CodeRegion* r = region_of(le({0x12B0, 0x0100}));
  testing::internal::CaptureStderr();
  disassemble_region(r, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->targets[0], 0x100);
  EXPECT_EQ(err.rfind("!W warning: CALL target 0x100 at pc offset 0 is outside", 0), 0u) << err;
}

TEST_F(DecodeTest, RelativeTargets) {
  // 0: jmp $ ; 2: jne -> 8 ; 4: nop ; 6: jmp -> end (no byte) ; 8: jmp before the region
  CodeRegion* r = region_of(le({0x3FFF, 0x2002, 0x4303, 0x3C01, 0x3FF0}));
  testing::internal::CaptureStderr();
  disassemble_region(r, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->targets[0], 0);
  EXPECT_TRUE(r->infos[0].flags & BI_TARGET);
  EXPECT_EQ(r->targets[2], 8);
  EXPECT_EQ(r->refs[8], 1);
  EXPECT_EQ(r->targets[6], 10);  // the end address: nothing to mark, no warning
  EXPECT_EQ(r->targets[8], 8 + 2 * -16 + 2);
  EXPECT_EQ(err, "warning - Branch out of range at offset 0x8 target 0xffffffea, text->size 0xa\n");
}

// --- the pass -----------------------------------------------------------------

// The pass classifies the common words without the decoder; for every
// opcode word, followed by extension words that land inside the region and
// then more code, it leaves exactly the records that the decoder and
// scan_insn give.
TEST_F(DecodeTest, ShortWaysAgreeWithTheDecoderForEveryWord) {
  const std::vector<uint8_t> rest = le({0x0006, 0x0008, 0x4303, 0x4303, 0x4130});
  CodeRegion* r = region_of(std::vector<uint8_t>(2 + rest.size(), 0));
  CodeRegion* ref = region_of(std::vector<uint8_t>(2 + rest.size(), 0));
  auto reset = [&](CodeRegion* x, uint16_t w) {
    write_word(x->bytes, w);
    std::copy(rest.begin(), rest.end(), x->bytes + 2);
    std::fill(x->infos.begin(), x->infos.end(), ByteInfo{});
    x->refs.assign_zeros(x->size);
    x->targets.assign_zeros(x->size);
  };
  testing::internal::CaptureStderr();
  for (uint32_t w = 0; w <= 0xFFFF; ++w) {
    reset(r, static_cast<uint16_t>(w));
    disassemble_region(r, nullptr);
    // The reference: the pass's walk with scan_insn for every instruction.
    reset(ref, static_cast<uint16_t>(w));
    InsnDecoder d{};
    d.base = d.cur = ref->bytes;
    d.limit = ref->bytes + ref->readable;
    for (uint32_t i = 0; i < ref->size;) {
      scan_insn(&d, ref, i);
      const uint32_t len = std::min<uint32_t>(d.len, ref->size - i);
      ref->infos[i].len = static_cast<uint8_t>(len);
      i += len;
    }
    for (uint32_t i = 0; i < r->size; ++i) {
      ASSERT_EQ(byteinfo_word(r->infos[i]), byteinfo_word(ref->infos[i])) << std::hex << w << " byte " << i;
      ASSERT_EQ(r->targets[i], ref->targets[i]) << std::hex << w << " byte " << i;
      ASSERT_EQ(r->refs[i], ref->refs[i]) << std::hex << w << " byte " << i;
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(DecodeTest, ListingFileAndUnusedBytes) {
  ScratchDir dir;
  // A view with a hole of two unused bytes at offset 4.
  std::vector<uint8_t> image = le({0x12B0, 0x1108, 0xFFFF, 0x4303, 0x3FFE, 0x4130});
  std::vector<uint8_t> used(image.size(), 1);
  used[4] = used[5] = 0;
  CodeRegion* r = coderegion_create(static_cast<uint32_t>(image.size()), 0x1100, image.data(),
                                    used.data(), true);
  testing::internal::CaptureStderr();
  disassemble_region(r, dir.file("x.dis").c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir.read("x.dis"),
            " XC    0000 12B0 1108\t\tcall\t#0x1108\n"
            "       0006 4303\t\tmov\t#0,CG2\n"
            "T      0008 3FFE\t\tjmp\t0006\n"
            "       000A 4130\t\tmov\t@SP+,PC\n");
  EXPECT_EQ(r->infos[4].len, 1);
  EXPECT_EQ(r->infos[5].len, 1);
  EXPECT_TRUE(r->infos[6].flags & BI_TARGET);  // marked by the later jump, listed without "T"
  EXPECT_EQ(r->lines[8], "0008 3FFE\t\tjmp\t0006");
  // Walking by len visits exactly the starts and the unused bytes.
  std::vector<uint32_t> walk;
  for (uint32_t i = 0; i < r->size; i += r->infos[i].len) walk.push_back(i);
  EXPECT_EQ(walk, (std::vector<uint32_t>{0, 4, 5, 6, 8, 10}));
  EXPECT_TRUE(r->infos[1].attrs & BI_CONT);
  EXPECT_FALSE(r->infos[4].attrs & BI_CONT);
}

TEST_F(DecodeTest, EmptyRegionWritesNothing) {
  ScratchDir dir;
  CodeRegion* r = coderegion_create(0, 0x1100, nullptr, nullptr, true);
  EXPECT_EQ(r->start_pc, 0u);
  disassemble_region(r, dir.file("x.dis").c_str());
  EXPECT_FALSE(dir.exists("x.dis"));
}

// A new text owns its bytes; its records exist only when asked for, and a
// region decoded for a listing gets its targets then.
TEST_F(DecodeTest, OutputRegionHasRecordsOnlyWhenAsked) {
  CodeRegion* bare = coderegion_create_output(6, 0x1100, false);
  EXPECT_EQ(bare->size, 6u);
  EXPECT_EQ(bare->start_pc, 0x1100u);
  EXPECT_EQ(bare->bytes, bare->own.data());
  EXPECT_EQ(bare->readable, 6u);
  EXPECT_TRUE(bare->infos.empty());
  EXPECT_TRUE(bare->targets.empty());
  EXPECT_TRUE(bare->refs.empty());
  EXPECT_TRUE(bare->newoff.empty());

  CodeRegion* listed = coderegion_create_output(6, 0x1100, true);
  ASSERT_EQ(listed->infos.size(), 6u);
  write_word(listed->bytes, 0x3C01);      // jmp $+4
  write_word(listed->bytes + 2, 0x4303);  // nop
  write_word(listed->bytes + 4, 0x4130);  // ret
  EXPECT_TRUE(listed->targets.empty());
  disassemble_region(listed, nullptr);
  ASSERT_EQ(listed->targets.size(), 6u);
  EXPECT_EQ(listed->targets[0], 4);
  EXPECT_TRUE(listed->infos[4].flags & BI_TARGET);
  EXPECT_TRUE(listed->infos[4].flags & BI_RETURN);
}

TEST_F(DecodeTest, UnwritableListingAborts) {
  CodeRegion* r = region_of(le({0x4130}));
  testing::internal::CaptureStderr();
  EXPECT_THROW(disassemble_region(r, "/nonexistent-dir/x.dis"), CompressorAbort);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't write to /nonexistent-dir/x.dis\n");
}

// An instruction cut off by the end of a region with its own buffer reads
// zeros for the missing words and owns only the bytes that are there.
TEST_F(DecodeTest, TruncatedInstructionStaysInsideItsRegion) {
  CodeRegion* r = region_of(le({0x4303, 0x4292, 0x1234}));  // mov &1234,&???? cut after 6 bytes
  testing::internal::CaptureStderr();
  disassemble_region(r, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->infos[2].len, 4);
  EXPECT_TRUE(r->infos[2].hazards & BH_TRUNCATED);
  uint32_t i = 0;
  while (i < r->size) i += r->infos[i].len;
  EXPECT_EQ(i, r->size);
}

}  // namespace
