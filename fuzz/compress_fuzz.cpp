// Fuzz target "compress": the MSP430 decoder and the whole Code Compressor
// on a fuzzed image of text, interrupt vectors and function literals.
//
// The input is turned into one object file, so that the compressor meets
// its material the way a real link hands it over (symbols, areas, used
// marks, a flash range) and every writer then reports on the result:
//
//   byte 0       low nibble: vectors, high nibble: $cb$/$ce$ blocks
//   byte 1       function literals (low 5 bits)
//   per vector   slot (low 4 bits), 16-bit target
//   per literal  16-bit target
//   per block    16-bit offsets of its $cb$ and $ce$ symbols
//   the rest     the bytes of the text area
// A target below 0x8000 is an offset into the text, relocated there; from
// 0x8000 on it is taken as an absolute address, usually outside the text.
// The immediate word of every "call #imm" and "br #imm" in the text is
// relocated to the text as well, so calls and branches land in the code.
//
// The text bytes are also decoded directly as a region of their own, with a
// listing, at an address and with holes taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "compress/decode430.h"
#include "fuzz_support.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  unsigned byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  unsigned word() {
    unsigned lo = byte();
    return lo | byte() << 8;
  }
};

constexpr size_t TEXT_MAX_BYTES = 4096;
constexpr unsigned CHUNK = 14;  // bytes per text record

std::string hex2(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", v & 0xff);
  return b;
}

std::string word_fields(unsigned v) { return hex2(v) + " " + hex2(v >> 8); }

// A one-word record of `area` at `offset`, relocated to the text unless the
// word is absolute.
void word_record(std::string& o, unsigned area, unsigned offset, unsigned target) {
  bool absolute = target >= 0x8000;
  o += "T " + word_fields(offset) + " " + word_fields(target) + "\n";
  o += "R 00 00 " + word_fields(area) + (absolute ? "" : " 00 02 01 00") + "\n";
}

std::string build_object(Reader& in, std::vector<uint8_t>& text) {
  unsigned head = in.byte();
  unsigned n_vec = head & 15, n_blocks = head >> 4;
  unsigned n_lit = in.byte() & 31;
  struct Vec {
    unsigned slot, target;
  };
  std::vector<Vec> vectors;
  std::set<unsigned> slots;
  for (unsigned i = 0; i < n_vec; ++i) {
    unsigned slot = in.byte() & 15, target = in.word();
    if (slots.insert(slot).second) vectors.push_back({slot, target});
  }
  std::vector<unsigned> lits;
  for (unsigned i = 0; i < n_lit; ++i) lits.push_back(in.word());
  std::vector<std::pair<unsigned, unsigned>> blocks;
  for (unsigned i = 0; i < n_blocks; ++i) {
    unsigned cb = in.word();
    blocks.push_back({cb, in.word()});
  }
  text.assign(in.p, in.p + std::min(in.n, TEXT_MAX_BYTES));

  unsigned symbols = 3 + 2 * static_cast<unsigned>(blocks.size());
  std::string o = "XL\n";
  o += "!b lit:0x4400.0xffdf\n";
  o += "H 4 areas " + std::to_string(symbols) + " global symbols\n";
  o += "M fz\n";
  char line[96];
  o += "A lit size 0 flags 0\n";
  std::snprintf(line, sizeof line, "A text size %zX flags 0\n", text.size());
  o += line;
  o += "S __text_start Def0000\n";
  for (size_t b = 0; b < blocks.size(); ++b) {
    std::snprintf(line, sizeof line, "S $cb$%zu Def%04X\nS $ce$%zu Def%04X\n", b,
                  blocks[b].first, b, blocks[b].second);
    o += line;
  }
  std::snprintf(line, sizeof line, "A func_lit size %zX flags 0\n", 2 * lits.size());
  o += line;
  o += "S __func_lit_start Def0000\n";
  o += "A vector size 20 flags C\n";
  o += "S __vectors DefFFE0\n";

  for (size_t at = 0; at < text.size(); at += CHUNK) {
    size_t end = std::min(text.size(), at + CHUNK);
    o += "T " + word_fields(static_cast<unsigned>(at));
    for (size_t k = at; k < end; ++k) o += " " + hex2(text[k]);
    o += "\nR 00 00 01 00";
    for (size_t k = at; k + 3 < end; k += 2) {
      unsigned w = text[k] | text[k + 1] << 8;
      if (w == WORD_CALL_IMM || w == WORD_BR_IMM) {
        o += " 00 " + hex2(static_cast<unsigned>(2 + k + 2 - at)) + " 01 00";
        k += 2;
      }
    }
    o += "\n";
  }
  for (size_t i = 0; i < lits.size(); ++i) word_record(o, 2, static_cast<unsigned>(2 * i), lits[i]);
  for (const Vec& v : vectors) word_record(o, 3, 0xffe0 + 2 * v.slot, v.target);
  return o;
}

// The decoder on its own: the text bytes at an address from the input, with
// every byte whose position matches the input's hole pattern left unused.
void decode_alone(std::vector<uint8_t> bytes, unsigned start_pc, unsigned holes) {
  if (bytes.empty()) return;
  std::vector<uint8_t> used(bytes.size(), 1);
  if (holes)
    for (size_t i = 0; i < used.size(); ++i)
      if ((i * 7 + holes) % 31 == 0) used[i] = 0;
  fuzz_call([&] {
    CodeRegion* r = coderegion_create(static_cast<uint32_t>(bytes.size()), start_pc, bytes.data(),
                                      used.data(), true, static_cast<uint32_t>(bytes.size()));
    disassemble_region(r, "raw.dis");
  });
  std::remove("raw.dis");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup("compress");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  std::vector<uint8_t> text;
  std::string object = build_object(in, text);
  unsigned start = size >= 2 ? (data[0] << 8 | data[1]) : 0x4400;
  decode_alone(text, start, size ? data[size - 1] : 0);
  fuzz_write("fz.o", object);
  fuzz_link({"-R", "fz.o", "-o", "out", "-O", "-D", "-g", "--report=out.txt", "--report=out.html"});
  // The strong mode on the same text.
  fuzz_link({"-R", "fz.o", "-o", "outm", "--compress=max", "-D", "-g", "--report=outm.txt"});
  return 0;
}
