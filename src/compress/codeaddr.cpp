// Code addresses stored anywhere in the image follow the code.
//
// The compressor moves code, so every place that holds the address of a piece
// of the text must get that piece's new address.  It always re-aimed what its
// own decoding sees (call #f, br #f, relative jumps, symbolic operands) and the
// two tables it knows (interrupt vectors, function literals).  Addresses kept
// anywhere else were left pointing at the old places:
//
//     lit:   commands: .word s_add, cmd_add, s_neg, cmd_neg   ; const table
//     text:  mov #cmd_add, r12                                ; immediate
//
// Pass 2 remembers every field that a relocation filled from a symbol or
// segment of the text (CodeAddressFill, in the relocation unit's state), and
// this unit makes them follow:
//
//  1. before the disassembly each such address becomes a branch target, so
//     that no created procedure swallows it and the target map knows its new
//     place (a function pointer to code that became `call #P` still runs the
//     same code);
//  2. after the disassembly each fill is checked: an address into the middle
//     of an instruction or outside the text (arithmetic the relocation does
//     not describe), a distance (PC-relative or jump field) that no decoded
//     instruction accounts for, a field inside an opcode or an operand the
//     rewriting changes, a field the image no longer holds: any of these and
//     the compressor refuses with a warning and leaves the image untouched.
//     An instruction inside the text that holds an address stays in the main
//     code (it never becomes part of a procedure body, whose one copy serves
//     occurrences that might hold the same bytes as a plain number);
//  3. after the rewriting every fill gets the new address, in its own form:
//     a word in the record's byte order, or the low or high byte.
//
// Fills that the compressor re-aims anyway (calls, branches, vectors, literal
// words) are left to it, so a program without other code addresses compresses
// exactly as before.
#include "compress/codeaddr.h"

#include <cstdio>
#include <string>

#include "compress/decode430.h"
#include "compress/opt430.h"
#include "base/lkdiag.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"
#include "util/fault.h"

namespace {

uint32_t width_of(CodeFillForm form) { return form == FILL_WORD ? 2 : 1; }

bool within(const CodeRegion* r, uint32_t at, uint32_t width) {
  return r && r->size && at >= r->start_pc && at + width <= r->start_pc + r->size;
}

bool touches(const CodeRegion* r, uint32_t at, uint32_t width) {
  return r && r->size && at < r->start_pc + r->size && r->start_pc < at + width;
}

// A word field right behind a `call #imm` or `mov #imm,PC` opcode: most likely
// the call's own target, which the rewriting re-aims (confirmed after the
// disassembly).
bool looks_like_call_target(const CodeAddressFill& f, const CodeRegion* text) {
  if (f.form != FILL_WORD || f.big_endian || f.location < text->start_pc + 2) return false;
  uint16_t w = read_word(text->bytes + (f.location - text->start_pc - 2));
  return w == WORD_CALL_IMM || w == WORD_BR_IMM;
}

void mark(CodeRegion* text, uint32_t address) {
  if (fault_injected("code-address-targets")) return;
  if (address < text->start_pc || address - text->start_pc >= text->size) return;
  uint32_t off = address - text->start_pc;
  text->infos[off].flags |= BI_TARGET;
  if (!text->refs.empty() && text->refs[off] != 0xFFFF) text->refs[off]++;
}

bool refuse(const char* what, uint32_t a, uint32_t b) {
  std::fprintf(stderr, "!W warning: ");
  std::fprintf(stderr, what, static_cast<unsigned>(a), static_cast<unsigned>(b));
  std::fprintf(stderr, "; the Code Compressor is not run.\n");
  return false;
}

// The bytes a fill wrote, as the image must still hold them.
bool image_holds(const CodeAddressFill& f, const MemoryMap* image) {
  const uint32_t width = f.form == FILL_RELATIVE ? 1 : width_of(f.form);
  if (!image || f.location + width > image->data.size()) return false;
  const uint8_t* p = &image->data[f.location];
  switch (f.form) {
    case FILL_WORD:
      return f.big_endian ? (p[0] << 8 | p[1]) == static_cast<int>(f.address & 0xFFFF)
                          : (p[1] << 8 | p[0]) == static_cast<int>(f.address & 0xFFFF);
    case FILL_LOW_BYTE: return p[0] == (f.address & 0xFF);
    case FILL_HIGH_BYTE: return p[0] == ((f.address >> 8) & 0xFF);
    case FILL_RELATIVE: return true;
  }
  return false;
}

// The start of the instruction that byte `off` of the text belongs to.
uint32_t insn_start(const CodeRegion* text, uint32_t off) {
  while (off > 0 && (text->infos[off].attrs & BI_CONT)) --off;
  return off;
}

// The address itself: an instruction start of the text, or its end.
bool check_address(const CodeAddressFill& f, const CodeRegion* text, CodeAddressUse* use) {
  const uint32_t start = text->start_pc, a = f.address;
  use->address = a;
  if (a == start + text->size) {
    use->text_end = f.symbol && f.symbol->name == "__text_end";
    return true;
  }
  if (a < start || a > start + text->size)
    return refuse("the address %#x stored at %#x is computed from the text but lies outside it", a, f.location);
  if (text->infos[a - start].attrs & (BI_CONT | BI_UNUSED))
    return refuse("the code address %#x stored at %#x is not the start of an instruction", a, f.location);
  return true;
}

}  // namespace

void mark_code_address_targets(const std::vector<CodeAddressFill>& fills, const CodeRegion* V,
                               const CodeRegion* L, CodeRegion* text) {
  if (!text || text->size == 0) return;
  for (const CodeAddressFill& f : fills) {
    if (f.form == FILL_RELATIVE) continue;
    const uint32_t w = width_of(f.form);
    if (touches(V, f.location, w) || touches(L, f.location, w)) continue;
    if (touches(text, f.location, w) && looks_like_call_target(f, text)) continue;
    mark(text, f.address);
  }
}

bool plan_code_addresses(const std::vector<CodeAddressFill>& fills, const MemoryMap* image,
                         const CodeRegion* V, const CodeRegion* L, CodeRegion* text, CodeAddressPlan* plan) {
  plan->uses.clear();
  if (!text || text->size == 0) return true;
  const bool refusals = !fault_injected("code-address-refusal");
  const uint32_t start = text->start_pc;
  for (const CodeAddressFill& f : fills) {
    const uint32_t w = f.form == FILL_RELATIVE ? 2 : width_of(f.form);
    const bool in_text = touches(text, f.location, w);

    if (f.form == FILL_RELATIVE) {
      // A distance to the text stays right only where the rewriting
      // re-computes it: a decoded jump or a symbolic operand of the text.
      if (!within(text, f.location, w)) {
        if (refusals)
          return refuse("a PC-relative field at %#x reaches the text (at %#x) from outside it", f.location, start);
        continue;
      }
      const uint32_t off = f.location - start, s = insn_start(text, off);
      const ByteInfo& x = text->infos[s];
      bool followed = ((x.flags & BI_JUMP) && off == s) || (x.pcrel_ext1 && off == s + 2) ||
                      (x.pcrel_ext2 && off == s + 4);
      if (!followed && refusals)
        return refuse("a PC-relative field at %#x (text offset %#x) is no jump or symbolic operand",
                      f.location, off);
      continue;
    }

    if (!image_holds(f, image)) {
      if (refusals) return refuse("the code address stored at %#x no longer holds %#x", f.location, f.address);
      continue;
    }

    // The tables the compressor re-targets word by word.
    if (touches(V, f.location, w) || touches(L, f.location, w)) {
      const CodeRegion* r = touches(V, f.location, w) ? V : L;
      bool whole = within(r, f.location, w) && f.form == FILL_WORD && !f.big_endian &&
                   (f.location - r->start_pc) % 2 == 0;
      if (!whole && refusals)
        return refuse("the code address stored at %#x is no whole word of the table at %#x", f.location,
                      r->start_pc);
      continue;
    }

    CodeAddressUse use;
    use.location = f.location;
    use.form = f.form;
    use.big_endian = f.big_endian;
    if (in_text) {
      if (!within(text, f.location, w)) {
        if (refusals) return refuse("the code address stored at %#x straddles the end of the text (%#x)",
                                    f.location, start + text->size);
        continue;
      }
      const uint32_t off = f.location - start, s = insn_start(text, off);
      ByteInfo& x = text->infos[s];
      if ((x.flags & (BI_CALL | BI_BRANCH)) && f.form == FILL_WORD && !f.big_endian && off == s + 2 &&
          x.len >= 4)
        continue;  // the call or branch target, re-aimed by the rewriting
      // The words the rewriting changes: a call's or branch's target and the
      // PC-relative operands.  A jump is its opcode word.
      auto overlaps = [&](uint32_t lo, uint32_t hi) { return off < hi && lo < off + w; };
      bool rewritten = (((x.flags & (BI_CALL | BI_BRANCH)) || x.pcrel_ext1) && overlaps(s + 2, s + 4)) ||
                       (x.pcrel_ext2 && overlaps(s + 4, s + 6));
      bool inside_operand = off >= s + 2 && off + w <= s + x.len && !rewritten;
      if (!inside_operand) {
        if (refusals)
          return refuse("the code address stored at %#x (text offset %#x) is not in an operand the compressor "
                        "can rewrite",
                        f.location, off);
        continue;
      }
      if (!check_address(f, text, &use)) {
        if (refusals) return false;
        continue;
      }
      // Not pre-marked when it looked like a call's target.
      if (looks_like_call_target(f, text)) mark(text, f.address);
      if (!fault_injected("code-address-pin")) x.hazards |= BH_CODE_ADDR;
      use.insn = s;
    } else if (!check_address(f, text, &use)) {
      if (refusals) return false;
      continue;
    }
    plan->uses.push_back(use);
  }
  return true;
}

namespace {

uint32_t new_address(const CodeAddressUse& u, const CodeRegion* text, const CodeRegion* c, uint32_t main_size,
                     TargetMap* map) {
  const uint32_t start = text->start_pc;
  if (u.address == start + text->size) return u.text_end ? c->start_pc + c->size : start + main_size;
  return start + lookup_new_offset(u.address - start, map);
}

void put(uint8_t* p, const CodeAddressUse& u, uint32_t a) {
  switch (u.form) {
    case FILL_WORD:
      p[u.big_endian ? 0 : 1] = static_cast<uint8_t>(a >> 8);
      p[u.big_endian ? 1 : 0] = static_cast<uint8_t>(a);
      break;
    case FILL_LOW_BYTE: p[0] = static_cast<uint8_t>(a); break;
    case FILL_HIGH_BYTE: p[0] = static_cast<uint8_t>(a >> 8); break;
    case FILL_RELATIVE: break;
  }
}

}  // namespace

void write_code_addresses_in_text(const CodeAddressPlan& plan, const CodeRegion* text, CodeRegion* c,
                                  uint32_t main_size, TargetMap* map) {
  if (fault_injected("code-address-rewrite")) return;
  for (const CodeAddressUse& u : plan.uses) {
    if (u.insn == NOT_IN_TEXT) continue;
    const ByteInfo& x = text->infos[u.insn];
    LK_CHECK(!(x.flags & (BI_DELETED | BI_CALL_SITE)), "codeaddr");
    const uint32_t at = text->newoff[u.insn] + (u.location - text->start_pc - u.insn);
    LK_CHECK(at + width_of(u.form) <= c->size, "codeaddr");
    put(c->bytes + at, u, new_address(u, text, c, main_size, map));
  }
}

std::vector<ImageByte> code_address_image_bytes(const CodeAddressPlan& plan, const CodeRegion* text,
                                                const CodeRegion* c, uint32_t main_size, TargetMap* map) {
  std::vector<ImageByte> out;
  if (fault_injected("code-address-rewrite")) return out;
  for (const CodeAddressUse& u : plan.uses) {
    if (u.insn != NOT_IN_TEXT) continue;
    uint8_t b[2] = {};
    put(b, u, new_address(u, text, c, main_size, map));
    if (u.form == FILL_WORD) {
      out.push_back({u.location, b[0]});
      out.push_back({u.location + 1, b[1]});
    } else {
      out.push_back({u.location, b[0]});
    }
  }
  return out;
}
