// Relocation of text records, pass 2.
//
// A text record ("T") holds up to sixteen values: a 16-bit address relative
// to a module's segment, then the bytes that lie there.  The relocation
// record ("R") that follows names the segment and lists the fields to patch:
//
//     T 00 10 12 34 B0 12 00 00       address 0x0010, six bytes
//     R 00 00 00 00 02 04 00 01       segment 0; a word field at index 4
//                                     gets the address of symbol 1
//
// Each item is a mode byte, the index of the field in the value list (the
// first byte after the address has index 2) and a reference, an area or a
// symbol of the module.  16-bit values go in the record byte order
// (high_byte_first); the MSP430's 10-bit jump field is always low byte first.
//
// A byte field takes two values of which one is dropped (R_BYT2): the bytes
// behind it close up, so the address of a later field is its index minus a
// "skew" that counts the dropped values before it.  PC-relative fields are
// relative to the end of the field; the assembler leaves the MSP430's own
// offset (2 for a jump's or a symbolic operand's word) in the field as a
// byte addend, which is why a jump subtracts four.
//
// Every record is checked before anything reaches the image: a malformed
// field, an index beyond the module's tables or outside the text record,
// fields out of order, a record beyond the image, each gets one counted
// error naming the file and line, and the record is then not written at
// all: a half-relocated record in the image would be a silently wrong
// program.  Each text record is used by exactly one relocation or paging
// record; a second one would relocate the already relocated values again.
//
// Every field that gets an address of the text (a symbol defined there or a
// text segment) is remembered in code_fills once its record is written: the
// Code Compressor moves the code and must make each of them follow.
#include "link/lkrloc.h"

#include <cstdint>
#include <cstring>

#include "base/lkdiag.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "model/lkmodel.h"
#include "model/lksym.h"

RelocState rloc_state;

namespace {

RelocState& rl = rloc_state;

// One value of a T, R or P record: a number of the current radix that fits
// a byte.
void value_too_big(int letter, uint32_t value) {
  link_error("'%c' record: value %#x does not fit a byte", letter, value);
}

bool read_value(int letter, uint32_t* value) {
  if (lex_byte_field(value)) return true;
  if (!read_record_number(letter, value)) return false;
  if (*value > 0xff) {
    value_too_big(letter, *value);
    return false;
  }
  return true;
}

// Two values combined into 16 bits in the record byte order.
bool read_checked_word(int letter, uint32_t* value) {
  uint32_t a, b;
  if (!read_value(letter, &a) || !read_value(letter, &b)) return false;
  *value = lex_state.high_byte_first ? a * 256 + b : b * 256 + a;
  return true;
}

// A relocation or paging record works on the text record before it, once.
bool take_text_record(int letter) {
  if (rl.text_valid) {
    rl.text_valid = false;
    return true;
  }
  if (!rl.text_refused) link_error("'%c' record without a text record before it", letter);
  rl.text_refused = false;
  return false;
}

// How many bytes from p on may be read: the rest of the text the reader
// walks, when p lies in it (every record of pass 2 does); none otherwise,
// for a record the reader did not give.
size_t readable_from(const char* p) {
  const FileText* text = reader_state.text;
  if (!text || !text->bytes.get()) return 0;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(text->bytes.get());
  const uintptr_t end = begin + text->size;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  return at >= begin && at < end ? end - at : 0;
}

// The value of every two bytes as two hexadecimal digits (first byte
// first), or -1: indexed by the first byte plus 256 times the second, so
// that a field's digits are one look-up and one test.  128 KiB, of which a
// link touches the few pages of the digit pairs.
struct HexPairTable {
  int16_t value[256 * 256];
  constexpr HexPairTable() : value() {
    const signed char* digit = lex_tables::DIGITS16.value;
    for (int first = 0; first < 256; ++first)
      for (int second = 0; second < 256; ++second)
        value[first + 256 * second] = digit[first] < 0 || digit[second] < 0
                                          ? -1
                                          : static_cast<int16_t>(digit[first] * 16 + digit[second]);
  }
};
constexpr HexPairTable HEX_PAIR_VALUES;

// Fields in the assembler's form ("one blank, two digits of the radix", see
// lex_byte_field_at) from p on, up to MAX of them, into out: answers how
// many, with *end behind the last.  Text and relocation records are nearly
// all such fields, and pass 2 reads every one of them, so this loop keeps
// the cursor in a register and tests each field's blank only once: the
// blank that ends one field is the blank that starts the next.  Only the
// last field read is checked for its end at the loop's exit (a blank or
// the closing zero), and given back when it has another end ("123", "12;"),
// so that the caller's field-by-field reading takes it with its messages.
//
// Field by field, each byte is read only behind one that is not the
// text's closing zero.  In hexadecimal, where the text is known to hold
// the bytes of four more fields (readable_from), those four are read with
// both digits at once (HEX_PAIR_VALUES): some nine instructions a field,
// where the field-by-field test of each digit takes twelve.  The count is
// a constant of each caller, so that the loop is laid out field by field
// with the offsets fixed.
template <int MAX, int RADIX>
int scan_plain_fields(const char* p, const signed char* digits, int radix, uint32_t* out,
                      const char** end) {
  auto field = [&](int k) __attribute__((always_inline)) {
    const char* f = p + 3 * k;
    if (f[0] != ' ') return false;
    const int high = digits[static_cast<unsigned char>(f[1])];
    if (high < 0) return false;
    const int low = digits[static_cast<unsigned char>(f[2])];
    if (low < 0) return false;
    out[k] = static_cast<uint32_t>(high * (RADIX != 0 ? RADIX : radix) + low);
    return true;
  };
  int n = 0;
  bool whole = true;  // every field so far was plain
  if constexpr (RADIX == 16) {
    static_assert(MAX % 4 == 0);
    auto pair_field = [&](int k) __attribute__((always_inline)) {
      const char* f = p + 3 * k;
      if (f[0] != ' ') return false;
      const unsigned first = static_cast<unsigned char>(f[1]);
      const unsigned second = static_cast<unsigned char>(f[2]);
      const int value = HEX_PAIR_VALUES.value[first | second << 8];
      if (value < 0) return false;
      out[k] = static_cast<uint32_t>(value);
      return true;
    };
    const size_t readable = readable_from(p);
#pragma GCC unroll 20
    for (int k = 0; k < MAX && whole; ++k) {
      // Fields k to k + 3 are bytes 3k to 3k + 11.
      if (k % 4 == 0 && readable < static_cast<size_t>(3 * k + 12)) break;
      if (pair_field(k))
        n = k + 1;
      else
        whole = false;
    }
  }
  if (whole)
    while (n < MAX && field(n)) ++n;
  p += 3 * n;
  if (n > 0 && p[0] != ' ' && p[0] != 0) {
    --n;
    p -= 3;
  }
  *end = p;
  return n;
}

// The same in the record radix; 0 fields for a radix without digits.
// Hexadecimal, the assembler's radix, goes with the radix a constant.
template <int MAX>
int scan_plain_fields(const char* p, uint32_t* out, const char** end) {
  if (lex_state.radix == 16)
    return scan_plain_fields<MAX, 16>(p, lex_tables::DIGITS16.value, 16, out, end);
  *end = p;
  const signed char* digits = lex_digit_table(lex_state.radix);
  if (!digits) return 0;
  return scan_plain_fields<MAX, 0>(p, digits, lex_state.radix, out, end);
}

// An item of an R or P record: mode, field index, reference.  The field
// must lie whole inside the text record's bytes, behind the previous one.
struct Item {
  uint32_t mode = 0;
  uint32_t index = 0;
  uint32_t ref = 0;
};

// The items of a record (its head first, which has the same shape) whose
// four values are all in the assembler's form, read in one scan when the
// record starts: the items then come from here, and the first one that has
// another form (and every one after it) is read value by value from its
// start, with its messages.  A scan takes up to five items (the head and
// four fields, more than most records have); behind five more are looked
// for.
struct PlainItems {
  static constexpr int MAX = 5;
  uint32_t values[4 * MAX];
  const char* start = nullptr;
  int count = 0;  // whole items in values
  int taken = 0;
};

void scan_plain_items(PlainItems* items) {
  const char* end;
  items->start = lex_state.lex_cursor;
  items->count = scan_plain_fields<4 * PlainItems::MAX>(items->start, items->values, &end) / 4;
  items->taken = 0;
}

// The next plain item; false when there is none.  The cursor moves behind
// the last one only when the next is asked for, where the value-by-value
// reading goes on: nothing reads the cursor while items come from here.
inline bool take_plain_item(PlainItems* items, Item* item) {
  if (items->taken == items->count) {
    if (items->count == 0) return false;
    lex_state.lex_cursor = items->start + 12 * items->count;
    if (items->count < PlainItems::MAX) {
      items->count = items->taken = 0;  // the cursor is moved once
      return false;
    }
    scan_plain_items(items);  // from behind the last one
    if (items->count == 0) return false;
  }
  const uint32_t* v = items->values + 4 * items->taken++;
  item->mode = v[0];
  item->index = v[1];
  item->ref = lex_state.high_byte_first ? v[2] * 256 + v[3] : v[3] * 256 + v[2];
  return true;
}

// An item read value by value, or its absence: false at the end of the
// record (nothing more, or a comment) with *bad clear, and after a bad
// value with *bad set.  Apart from next_item, which runs for every item,
// so that its frame stays small.
[[gnu::noinline]] bool read_item_by_values(int letter, Item* item, bool* bad) {
  if (!lex_more()) {
    *bad = false;
    return false;
  }
  *bad = true;
  return read_value(letter, &item->mode) && read_value(letter, &item->index) &&
         read_checked_word(letter, &item->ref);
}

[[gnu::noinline]] void report_item_index(int letter, uint32_t index) {
  if (index + 1 >= static_cast<uint32_t>(rl.rtcnt))
    link_error("'%c' record: field at index %u lies outside the text record of %d values", letter,
               index, rl.rtcnt);
  else
    link_error("'%c' record: field at index %u overlaps the address or the field before it",
               letter, index);
}

// The next item of the record: false at its end (nothing more, or a
// comment) and after a bad item, with *bad set then.
inline bool next_item(int letter, int next_free, PlainItems* plain, Item* item, bool* bad) {
  if (!take_plain_item(plain, item)) {
    // The record's end right behind the plain items is the usual end.
    if (*lex_state.lex_cursor == 0) {
      *bad = false;
      return false;
    }
    if (!read_item_by_values(letter, item, bad)) return false;
  }
  if (item->index < static_cast<uint32_t>(next_free) ||
      item->index + 1 >= static_cast<uint32_t>(rl.rtcnt)) {
    report_item_index(letter, item->index);
    *bad = true;
    return false;
  }
  *bad = false;
  return true;
}

// Whether a relocation refers to the text: a symbol defined in the text area
// or a segment of it.  Those are the addresses that the Code Compressor moves.
// The text area and the last other one are remembered: a module's fields
// refer to one or two areas, and comparing the name for each field cost a
// tenth of the relocation.
bool refers_to_text(const Symbol* sym, const AreaSegment* seg) {
  if (sym) {
    if (sym->flags & SYM_ABS) return false;
    seg = sym->segment;
  }
  if (!seg || !seg->area) return false;
  const Area* area = seg->area;
  if (area == rl.text_area) return true;
  if (area == rl.other_area) return false;
  if (area->name == "text") {
    rl.text_area = area;
    return true;
  }
  rl.other_area = area;
  return false;
}

// add_word, inline for the relocation loops.
inline uint32_t add_to_word(uint32_t value, int i) {
  uint32_t* t = rl.text_value;
  uint32_t w;
  if (lex_state.high_byte_first) {
    w = t[i] * 256 + (t[i + 1] & 0xff) + value;
    t[i] = (w >> 8) & 0xff;
    t[i + 1] = w & 0xff;
  } else {
    w = (t[i] & 0xff) + t[i + 1] * 256 + value;
    t[i] = w & 0xff;
    t[i + 1] = (w >> 8) & 0xff;
  }
  return w;
}

// The 16-bit addend that a byte field holds in its two values.
uint32_t byte_field_addend(int i) {
  const uint32_t* t = rl.text_value;
  return lex_state.high_byte_first ? (t[i] & 0xff) * 256 + (t[i + 1] & 0xff)
                                   : (t[i] & 0xff) + (t[i + 1] & 0xff) * 256;
}

// The fill of one relocation item at field address f, kept for the
// compressor when the item refers to the text.  `w` is the value the field
// was computed from (the full address for the absolute forms).
void note_code_fill(std::vector<CodeAddressFill>& pending, uint32_t mode, uint32_t f, uint32_t w,
                    const Symbol* sym) {
  CodeAddressFill fill;
  fill.location = f;
  fill.address = static_cast<uint16_t>(w & 0xffff);
  fill.symbol = sym;
  if (mode & (RELOC_PCREL | RELOC_JUMP10))
    fill.form = FILL_RELATIVE;
  else if (mode & RELOC_BYTE)
    fill.form = (mode & RELOC_HIBYTE) ? FILL_HIGH_BYTE : FILL_LOW_BYTE;
  else
    fill.form = FILL_WORD;
  fill.big_endian = lex_state.high_byte_first;
  pending.push_back(fill);
}

}  // namespace

void rloc_reset() { rloc_state = RelocState{}; }

void rloc_enter_first_area(Area* first) {
  rl.current_area = first;
  rl.current_segment = first->segments;
  rl.current_page = 0;
}

uint32_t add_word(uint32_t value, int i) { return add_to_word(value, i); }

uint32_t add_byte(uint32_t value, int i, bool high) {
  uint32_t* t = rl.text_value;
  uint32_t addend = lex_state.high_byte_first ? (t[i] & 0xff) * 256 + (t[i + 1] & 0xff)
                                              : (t[i] & 0xff) + (t[i + 1] & 0xff) * 256;
  uint32_t w = value + addend;
  if (high) w >>= 8;
  if (lex_state.high_byte_first) {
    rl.text_keep[i] = 0;
    t[i + 1] = w;
  } else {
    rl.text_keep[i + 1] = 0;
    t[i] = w;
  }
  return w;
}

bool add_jump(uint32_t displacement, int i) {
  uint32_t* t = rl.text_value;
  uint32_t ins = (t[i] & 0xff) + (t[i + 1] & 0xff) * 256;
  int64_t off = ins & 0x3ff;
  if (off & 0x200) off -= 0x400;
  off = (off + static_cast<int32_t>(displacement)) >> 1;
  ins = (ins & 0xfc00) | (static_cast<uint32_t>(off) & 0x3ff);
  t[i] = ins & 0xff;
  t[i + 1] = (ins >> 8) & 0xff;
  return off < -512 || off > 511;
}

void read_text_record() {
  rl.rtcnt = 0;
  rl.text_valid = false;
  rl.text_refused = true;  // until the record has been read whole
  // The fields in the assembler's form first, in one scan (see
  // scan_plain_fields); the loop below reads the rest, from the first field
  // of another form on, and the end of the record, with the usual checks
  // and messages.
  {
    const char* end;
    rl.rtcnt = scan_plain_fields<TEXT_MAX>(lex_state.lex_cursor, rl.text_value, &end);
    lex_state.lex_cursor = end;
    // Every value is kept until a byte field drops one; only the first
    // rtcnt flags are ever looked at.
    std::memset(rl.text_keep, 1, TEXT_MAX);
  }
  // Nearly always the record ends right behind its plain fields.
  while (*lex_state.lex_cursor != 0) {
    // One scan per field: the end of the record is a missing field.
    uint32_t v;
    const char* start;
    LexField how = lex_field(&v, &start);
    if (how == LEX_FIELD_MISSING) break;
    if (rl.rtcnt == TEXT_MAX) {
      link_error("'T' record holds more than %d values", TEXT_MAX);
      return;
    }
    if (how == LEX_FIELD_BAD) {
      read_record_number_failed('T', how, start);
      return;
    }
    if (v > 0xff) {
      value_too_big('T', v);
      return;
    }
    rl.text_value[rl.rtcnt] = v;
    rl.text_keep[rl.rtcnt] = 1;
    rl.rtcnt++;
  }
  if (rl.rtcnt < 2) {
    link_error("'T' record without its address");
    return;
  }
  rl.text_refused = false;
  rl.text_valid = true;
}

void relocate_text() {
  rl.text_ready = false;
  if (!take_text_record('R')) return;
  const Header* h = reader_state.current_header;

  PlainItems plain;
  scan_plain_items(&plain);
  Item head;  // two zeros and the segment
  if (!take_plain_item(&plain, &head)) {
    if (!read_value('R', &head.mode) || !read_value('R', &head.index)) return;
    if (head.mode != 0 || head.index != 0) link_error("R input error");
    if (!read_checked_word('R', &head.ref)) return;
  } else if (head.mode != 0 || head.index != 0) {
    link_error("R input error");
  }
  const AreaSegment* seg = header_area(h, head.ref);
  if (!seg) {
    link_error("R area error");
    return;
  }
  uint32_t pc = add_to_word(seg->address, 0);

  int skew = 2;
  int next_free = 2;
  int dropped = 0;  // values dropped by byte fields (add_byte)
  // Code addresses of this record go to code_fills as they are found, and
  // are taken back unless the record is written.
  const size_t fills_before = rl.code_fills.size();
  struct TakeBack {
    size_t size;
    bool keep = false;
    ~TakeBack() {
      if (!keep) rl.code_fills.resize(size);
    }
  } take_back{fills_before};
  for (;;) {
    Item it;
    bool bad;
    if (!next_item('R', next_free, &plain, &it, &bad)) {
      if (bad) return;
      break;
    }
    int i = static_cast<int>(it.index);
    uint32_t v;
    const char* name;
    const Symbol* sym = nullptr;
    const AreaSegment* target = nullptr;
    if (it.mode & RELOC_SYMBOL) {
      sym = header_symbol(h, it.ref);
      if (!sym) {
        link_error("R symbol error");
        return;
      }
      v = sym_value(sym);
      name = sym->name.c_str();
    } else {
      target = header_area(h, it.ref);
      if (!target) {
        link_error("R area error");
        return;
      }
      v = target->address;
      name = target->area->name.c_str();
    }
    const bool code = rl.keep_code_fills && refers_to_text(sym, target);
    uint32_t w = 0;
    uint32_t f = pc + it.index - skew;
    uint32_t mode = it.mode;
    if (mode & RELOC_PCREL) v -= (mode & RELOC_BYTE) ? f + 1 : f + 2;
    if (mode & RELOC_JUMP10) {
      v = v - f - 4;
      if (add_jump(v, i)) link_error("PC relative offset larger than 10 bits to '%s'", name);
    } else if (mode & RELOC_BYTE) {
      LK_CHECK((mode & R_BYT2) != 0, "lkrloc");
      // The whole address, of which the field keeps one half.
      w = v + byte_field_addend(i);
      add_byte(v, i, (mode & RELOC_HIBYTE) != 0);
      ++dropped;
    } else {
      bool has_hibyte = (mode & RELOC_HIBYTE) != 0;
      LK_CHECK(has_hibyte == 0, "lkrloc");
      w = add_to_word(v, i);
    }
    if (code) note_code_fill(rl.code_fills, mode, f, w, sym);
    if ((mode & RELOC_BYTE) && (mode & R_BYT2)) skew++;
    next_free = i + 2;
  }

  // The image holds the record at its full address.  A record that the
  // input places beyond it (a range above the image's end) is the input's
  // fault, not the linker's: a counted error, and the record is not written.
  rl.text_address = pc;
  const MemoryMap* image =
      area_state.maps && area_state.maps->id == 0 ? area_state.maps : find_memory_map(0);
  if (!image) return;
  // Every byte field dropped one value.
  rl.text_kept = rl.rtcnt - 2 - dropped;
  if (uint64_t{pc} + static_cast<uint32_t>(rl.text_kept) > image->size) {
    link_error("addr %#x rtcnt %d MAX %#X: the record lies beyond the image of target memory", pc,
               rl.rtcnt, image->size);
    return;
  }
  rl.text_ready = true;
  take_back.keep = true;
}

void check_paging() {
  if (!take_text_record('P')) return;
  const Header* h = reader_state.current_header;

  uint32_t a, b, s;
  if (!read_value('P', &a) || !read_value('P', &b)) return;
  if (a != 0 || b != 0) link_error("P input error");
  if (!read_checked_word('P', &s)) return;
  if (!header_area(h, s)) {
    link_error("P area error");
    return;
  }
  if (rl.rtcnt < 6) {
    link_error("'P' record: the text record before it holds no page definition");
    return;
  }
  PlainItems plain;
  scan_plain_items(&plain);
  int next_free = 2;
  for (;;) {
    Item it;
    bool bad;
    if (!next_item('P', next_free, &plain, &it, &bad)) {
      if (bad) return;
      break;
    }
    int i = static_cast<int>(it.index);
    if (it.mode & RELOC_SYMBOL) {
      const Symbol* sym = header_symbol(h, it.ref);
      if (!sym) {
        link_error("P symbol error");
        return;
      }
      add_to_word(sym_value(sym), i);
    } else {
      const AreaSegment* target = header_area(h, it.ref);
      if (!target) {
        link_error("P area error");
        return;
      }
      add_to_word(target->address, i);
    }
    next_free = i + 2;
  }
  AreaSegment* paged = header_area(h, add_word(0, 2));
  if (!paged) {
    link_error("P area error");
    return;
  }
  rl.current_segment = paged;
  rl.current_area = paged->area;
  rl.current_page = add_word(0, 4);
  if ((rl.current_area->address & 0xff) != 0 || (rl.current_page & 0xff) != 0)
    report_area_context("Page Definition Boundary Error");
}

void report_area_context(const char* message) {
  const AreaSegment* seg = rloc_state.current_segment;
  const Area* area = rloc_state.current_area;
  const char* module = seg && seg->header ? seg->header->module_name.c_str() : "";
  const char* area_name = area ? area->name.c_str() : "";
  link_error("%s in '%s' area '%s'", message, module, area_name);
}
