// The device-file reader: a tokenizer and a recursive-descent parser for the
// linker-script subset of memory.x and periph.x (see devicefile.h).
//
// The tokenizer turns the text into names, numbers, strings and single
// punctuation characters, skipping blanks and /* comments */; it keeps the
// line of every token for messages.  The parser then reads statements:
//
//     MEMORY { <name> [ ( <attributes> ) ] : ORIGIN = <n> , LENGTH = <n> ... }
//     REGION_ALIAS ( "<alias>" , <region> ) ;
//     PROVIDE ( <name> = <n> ) ;
//     <name> = <n> ;
//
// Every loop is bounded by the token count, and every count the files can
// grow (regions, symbols, name lengths) has a limit, so a damaged or hostile
// file ends in a message, never in unbounded work.
#include "devicefile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// One lexical unit of a script. Text holds a name, a number as spelled, a string without its
// quotes, or the single punctuation character; value is set for numbers alone. The default kind
// End marks the end of input.
struct Token {
  enum Kind { Name, Number, String, Punct, End } kind = End;
  std::string text;
  uint64_t value = 0;
  int line = 0;
};

// Token cursor with the first error. It keeps a reference to the file name, so that string must
// outlive the parser. The reading helpers return false on a mismatch and leave the cursor where it
// was, so callers chain them with || and stop at the first failure.
struct Parser {
  const std::string& file;
  std::vector<Token> tokens;
  size_t at = 0;
  std::string error;

  explicit Parser(const std::string& f) : file(f) {}

  // Keeps the first message when called again, and returns false so that a caller can report and
  // leave in one return statement.
  bool fail(int line, const std::string& what) {
    if (error.empty()) error = file + "(" + std::to_string(line) + "): " + what;
    return false;
  }
  // Needs a non-empty token list, so it may be called only after tokenize succeeded and appended
  // the End token.
  const Token& peek() const { return tokens[at]; }
  // Stays on the last token instead of stepping past it: End can be read any number of times, and
  // peek remains in range on a truncated file.
  const Token& next() { return tokens[at < tokens.size() - 1 ? at++ : at]; }
  // Tests for an optional character: it consumes c on a match and otherwise reports nothing,
  // whereas expect turns the same miss into an error.
  bool punct(char c) {
    if (peek().kind == Token::Punct && peek().text[0] == c) {
      next();
      return true;
    }
    return false;
  }
  bool expect(char c) {
    if (punct(c)) return true;
    return fail(peek().line, std::string("'") + c + "' expected" + found());
  }
  std::string found() const {
    const Token& t = peek();
    switch (t.kind) {
      case Token::End: return ", found the end of the file";
      case Token::Number: return ", found a number";
      case Token::String: return ", found a string";
      default: return ", found '" + t.text + "'";
    }
  }
  bool name(std::string& out) {
    if (peek().kind != Token::Name) return fail(peek().line, "name expected" + found());
    out = next().text;
    return true;
  }
  bool number(uint32_t& out) {
    if (peek().kind != Token::Number) return fail(peek().line, "number expected" + found());
    // The cast loses nothing, because tokenize refuses values above 0xFFFFFFFF, also after a
    // suffix was applied.
    out = static_cast<uint32_t>(next().value);
    return true;
  }
  bool keyword(const char* word) {
    if (peek().kind == Token::Name && peek().text == word) {
      next();
      return true;
    }
    return fail(peek().line, std::string(word) + " expected" + found());
  }
};

// The cast to unsigned char is required: isalpha and its relatives are undefined for negative
// values, which bytes above 0x7F give where char is signed.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool tokenize(Parser& p, const std::string& text) {
  int line = 1;
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\n') {
      line++;
      i++;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      i++;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      int start = line;
      size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return p.fail(start, "comment not closed");
      // Newlines inside the comment are counted here because i jumps over them; otherwise later
      // messages would name too small a line.
      line += static_cast<int>(std::count(text.begin() + static_cast<long>(i), text.begin() + static_cast<long>(end), '\n'));
      i = end + 2;
    } else if (name_start(c)) {
      size_t b = i;
      while (i < n && name_char(text[i])) i++;
      if (i - b > DEVICE_NAME_MAX) return p.fail(line, "name longer than " + std::to_string(DEVICE_NAME_MAX) + " characters");
      p.tokens.push_back({Token::Name, text.substr(b, i - b), 0, line});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i;
      int base = 10;
      if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
      size_t digits = i;
      uint64_t v = 0;
      // Hex digits are collected for decimal numbers too, so "12ab" ends in "bad digit in number"
      // at the a (10 >= base 10) and is not split into a number and a name.
      while (i < n && std::isxdigit(static_cast<unsigned char>(text[i]))) {
        char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        unsigned dv = d <= '9' ? static_cast<unsigned>(d - '0') : static_cast<unsigned>(d - 'a' + 10);
        if (dv >= static_cast<unsigned>(base)) return p.fail(line, "bad digit in number");
        v = v * static_cast<unsigned>(base) + dv;
        // Checked after every digit, so v enters each step below 2^32 and the product with 16
        // stays far inside 64 bits however long the digit string is.
        if (v > 0xFFFFFFFFull) return p.fail(line, "number beyond 32 bits");
        i++;
      }
      if (i == digits) return p.fail(line, "number without digits");
      // Linker scripts allow K and M suffixes; the device files use none,
      // but a size written 2K means what it says.
      if (i < n && (text[i] == 'K' || text[i] == 'M')) {
        // 2K becomes 2 << 10 = 2048. A 32-bit value shifted by 20 needs at most 52 bits, so the
        // range check that follows sees the true result; 4096M is exactly 2^32 and is refused.
        v <<= text[i] == 'K' ? 10 : 20;
        if (v > 0xFFFFFFFFull) return p.fail(line, "number beyond 32 bits");
        i++;
      }
      // A number must end at a character that cannot continue a name: "12G" is an error, not the
      // number 12 followed by the name G.
      if (i < n && name_char(text[i])) return p.fail(line, "bad character in number '" + text.substr(b, i + 1 - b) + "'");
      p.tokens.push_back({Token::Number, text.substr(b, i - b), v, line});
    } else if (c == '"') {
      // Stops at a quote or a newline, whichever comes first, so a missing quote is reported on
      // its own line and cannot swallow the following ones.
      size_t end = text.find_first_of("\"\n", i + 1);
      if (end == std::string::npos || text[end] != '"') return p.fail(line, "string not closed");
      if (end - i - 1 > DEVICE_NAME_MAX) return p.fail(line, "string longer than " + std::to_string(DEVICE_NAME_MAX) + " characters");
      p.tokens.push_back({Token::String, text.substr(i + 1, end - i - 1), 0, line});
      i = end + 1;
    } else if (std::string("{}():=,;").find(c) != std::string::npos) {
      p.tokens.push_back({Token::Punct, std::string(1, c), 0, line});
      i++;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
      return p.fail(line, std::string("unexpected character ") + buf);
    }
  }
  // The parser relies on this closing token for its end test and for the line it reports when a
  // statement breaks off.
  p.tokens.push_back({Token::End, "", 0, line});
  return true;
}

// Appends without looking for an earlier symbol of the same name, so duplicates are kept in file
// order and count towards the limit.
bool add_symbol(Parser& p, DeviceScript& out, int line, const std::string& name, uint32_t value) {
  if (out.symbols.size() >= DEVICE_SYMBOLS_MAX)
    return p.fail(line, "more than " + std::to_string(DEVICE_SYMBOLS_MAX) + " symbols");
  out.symbols.push_back({name, value});
  return true;
}

bool parse_memory(Parser& p, DeviceScript& out) {
  if (!p.expect('{')) return false;
  // At the end of the file punct fails, and then the name call fails on End, so an unclosed block
  // ends in an error instead of looping.
  while (!p.punct('}')) {
    // Taken before the region is consumed, so range, duplicate and limit errors name the line
    // where the region begins.
    int line = p.peek().line;
    DeviceRegion r;
    if (!p.name(r.name)) return false;
    if (p.punct('(')) {
      // Attributes: letters such as rwx or !w; only their form is checked.
      std::string attrs;
      if (!p.name(attrs) || !p.expect(')')) return false;
    }
    uint32_t origin = 0, length = 0;
    if (!p.expect(':') || !p.keyword("ORIGIN") || !p.expect('=') || !p.number(origin) || !p.expect(',') ||
        !p.keyword("LENGTH") || !p.expect('=') || !p.number(length))
      return false;
    // The sum is formed in 64 bits, since in 32 bits it could wrap and pass. Ending exactly at
    // 2^32 is allowed.
    if (static_cast<uint64_t>(origin) + length > 0x100000000ull) return p.fail(line, "region " + r.name + " ends beyond 32 bits");
    r.origin = origin;
    r.length = length;
    // The search covers regions from earlier MEMORY blocks of the same script as well, because
    // they all collect in out.regions.
    for (const DeviceRegion& old : out.regions)
      if (old.name == r.name) return p.fail(line, "region " + r.name + " defined twice");
    if (out.regions.size() >= DEVICE_REGIONS_MAX)
      return p.fail(line, "more than " + std::to_string(DEVICE_REGIONS_MAX) + " regions");
    out.regions.push_back(r);
  }
  return true;
}

// Chooses by the first name. A name other than the three keywords must begin an assignment. A
// MEMORY block takes no semicolon, while the other forms require one.
bool parse_statement(Parser& p, DeviceScript& out) {
  int line = p.peek().line;
  std::string word;
  if (!p.name(word)) return false;
  if (word == "MEMORY") {
    out.memory_blocks++;
    return parse_memory(p, out);
  }
  if (word == "REGION_ALIAS") {
    if (!p.expect('(')) return false;
    if (p.peek().kind != Token::String) return p.fail(p.peek().line, "alias name in quotes expected" + p.found());
    std::string alias = p.next().text, region;
    if (!p.expect(',') || !p.name(region) || !p.expect(')') || !p.expect(';')) return false;
    // The region name is not checked here, so an alias may precede the MEMORY block it refers to;
    // find_region resolves it later.
    out.aliases.emplace_back(alias, region);
    return true;
  }
  if (word == "PROVIDE") {
    std::string name;
    uint32_t value = 0;
    if (!p.expect('(') || !p.name(name) || !p.expect('=') || !p.number(value) || !p.expect(')') || !p.expect(';'))
      return false;
    return add_symbol(p, out, line, name, value);
  }
  uint32_t value = 0;
  if (!p.expect('=') || !p.number(value) || !p.expect(';')) return false;
  return add_symbol(p, out, line, word, value);
}

// A region by its name or by an alias of it (an alias names a region, never
// another alias, so one look-up through the aliases is enough).
const DeviceRegion* find_region(const DeviceScript& s, const std::string& name) {
  // A name without an alias stands for itself. An alias takes precedence over a region of the same
  // name, and the last of several equal aliases wins because the loop does not stop early.
  std::string target = name;
  for (const auto& [alias, region] : s.aliases)
    if (alias == name) target = region;
  // The result points into s.regions, so it is valid only while that script lives and its region
  // list is unchanged.
  for (const DeviceRegion& r : s.regions)
    if (r.name == target) return &r;
  return nullptr;
}

bool read_file(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  text.clear();
  char buf[4096];
  // The last block is usually short: read then fails although bytes arrived, and gcount keeps
  // them. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Testing inside the loop stops an oversized file after at most one buffer beyond the limit,
    // without reading the rest.
    if (text.size() > DEVICE_FILE_MAX) {
      error = path + ": larger than " + std::to_string(DEVICE_FILE_MAX) + " bytes";
      return false;
    }
  }
  return true;
}

// The name becomes a path component in device_load. Neither a slash nor a dot is accepted, so it
// cannot name a parent or nested directory.
bool valid_device_name(const std::string& name) {
  return !name.empty() && name.size() <= DEVICE_NAME_MAX &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

}  // namespace

bool device_parse_script(const std::string& file, const std::string& text, DeviceScript& out, std::string& error) {
  Parser p(file);
  // Results never mix with those of an earlier call. After a failure out may hold the statements
  // read before the error, so it is meaningful only when true is returned.
  out = DeviceScript{};
  if (text.size() > DEVICE_FILE_MAX) {
    error = file + ": larger than " + std::to_string(DEVICE_FILE_MAX) + " bytes";
    return false;
  }
  // The whole text is tokenized before any statement is parsed, so a lexical error near the end
  // leaves out empty.
  bool ok = tokenize(p, text);
  while (ok && p.peek().kind != Token::End) ok = parse_statement(p, out);
  if (!ok) error = p.error;
  return ok;
}

bool device_load(const std::string& dir, const std::string& name, Device& out, std::string& error) {
  out = Device{};
  out.name = name;
  if (!valid_device_name(name)) {
    error = "'" + name + "' is not a device name";
    return false;
  }
  std::string base = dir + "/" + name + "/";
  std::string text;
  DeviceScript mem, per;
  // The order matters: text is reused for both files, and each is parsed before the next read
  // replaces it. The chain stops at the first failure, whose message stays in error.
  if (!read_file(base + "memory.x", text, error) || !device_parse_script(base + "memory.x", text, mem, error) ||
      !read_file(base + "periph.x", text, error) || !device_parse_script(base + "periph.x", text, per, error))
    return false;
  if (per.memory_blocks > 0) {
    error = base + "periph.x: a MEMORY block belongs in memory.x";
    return false;
  }
  // Prefers the region the alias selects and falls back to the plain name if the alias is absent
  // or names no region. With REGION_TEXT aliased to rom, both ways give rom.
  auto need = [&](const char* region, const char* alias, DeviceRegion& into) {
    const DeviceRegion* r = alias ? find_region(mem, alias) : nullptr;
    if (!r) r = find_region(mem, region);
    if (!r || r->length == 0) {
      error = base + "memory.x: no region " + region;
      return false;
    }
    if (r->origin + static_cast<uint64_t>(r->length) > 0x10000) {
      error = base + "memory.x: region " + r->name + " lies beyond the 64 KiB address space";
      return false;
    }
    into = *r;
    return true;
  };
  if (!need("rom", "REGION_TEXT", out.rom) || !need("ram", "REGION_DATA", out.ram) ||
      !need("vectors", nullptr, out.vectors))
    return false;
  // A table at 0xffe0 of length 0x20 ends at 0x10000 and passes. The length must be even for
  // two-byte entries, and 4 is the smallest accepted.
  if (out.vectors.origin + out.vectors.length != 0x10000 || out.vectors.length % 2 != 0 || out.vectors.length < 4) {
    char where[64];
    std::snprintf(where, sizeof where, "0x%x..0x%x", out.vectors.origin, out.vectors.origin + out.vectors.length - 1);
    error = base + "memory.x: the vector table lies at " + where +
            "; the start-up code needs whole words ending with the reset vector at 0xFFFE";
    return false;
  }
  // Ends are exclusive, so touching regions do not overlap: rom at 0xc000 with length 0x3fe0 ends
  // at 0xffe0, where vectors may start. The sums cannot wrap, as need has limited them to 0x10000.
  auto overlap = [](const DeviceRegion& a, const DeviceRegion& b) {
    return a.origin < b.origin + b.length && b.origin < a.origin + a.length;
  };
  if (overlap(out.rom, out.ram) || overlap(out.rom, out.vectors) || overlap(out.ram, out.vectors)) {
    error = base + "memory.x: the regions rom, ram and vectors overlap";
    return false;
  }
  // Information memory is optional. If it is absent, empty or beyond 64 KiB, out.infomem keeps
  // length 0, which readers of the layout test, and loading still succeeds.
  if (const DeviceRegion* info = find_region(mem, "infomem"); info && info->length > 0) {
    if (info->origin + static_cast<uint64_t>(info->length) <= 0x10000) out.infomem = *info;
    for (const char* seg : {"infoa", "infob", "infoc", "infod"})
      if (const DeviceRegion* r = find_region(mem, seg); r && r->length > 0 && r->origin + uint64_t(r->length) <= 0x10000)
        out.info_segments.push_back(*r);
  }
  // The choice waits until all symbols are seen, because __MPY and __MPY32L may come in either
  // order.
  bool mpy = false, mpy32 = false;
  uint32_t mpy_at = 0;
  for (const DeviceSymbol& s : per.symbols) {
    if (s.value > 0xFFFF) continue;  // registers beyond 16 bits cannot be reached by 16-bit code
    if (s.name == "__MPY") {
      mpy = true;
      mpy_at = s.value;
    }
    if (s.name == "__MPY32L") mpy32 = true;
    out.peripherals.push_back(s);
  }
  // The address of __MPY is tested first, so F5 wins even when __MPY32L is present. Without __MPY
  // the multiplier stays None.
  if (mpy) out.multiplier = mpy_at == 0x04C0 ? Multiplier::F5 : mpy32 ? Multiplier::Mpy32 : Multiplier::Mpy16;
  return true;
}

std::vector<std::string> device_list(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the list then
  // simply comes out empty.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (valid_device_name(n) && std::filesystem::exists(it->path() / "memory.x", ec)) names.push_back(n);
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Computes the Levenshtein distance to each known name with two rows of the usual table. Only the
// given name is lower-cased; the known names are compared as they are. Cutting it to
// DEVICE_NAME_MAX bounds the work for a very long argument.
std::vector<std::string> device_closest(const std::string& name, const std::vector<std::string>& known, size_t count) {
  std::string a = name.substr(0, DEVICE_NAME_MAX);
  std::transform(a.begin(), a.end(), a.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  std::vector<std::pair<size_t, std::string>> scored;
  std::vector<size_t> prev, cur;
  for (const std::string& b : known) {
    prev.resize(b.size() + 1);
    cur.resize(b.size() + 1);
    // Row zero: building the first j characters of b from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
      cur[0] = i;
      for (size_t j = 1; j <= b.size(); j++)
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // After the swap prev holds the finished row, so the distance is in prev after the loop,
      // also when a is empty and only row zero exists.
      std::swap(prev, cur);
    }
    scored.emplace_back(prev[b.size()], b);
  }
  // Pairs sort by distance and then by name, so ties come out alphabetically: for msp430g2554,
  // msp430g2553 scores 1.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < count; i++) out.push_back(scored[i].second);
  return out;
}

std::string device_default_dir() {
  const char* env = std::getenv("NORVEL_DEVICE_DIR");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : "/usr/msp430/lib/ldscripts";
}

const char* device_multiplier_name(Multiplier m) {
  switch (m) {
    case Multiplier::Mpy16: return "16bit";
    case Multiplier::Mpy32: return "32bit";
    case Multiplier::F5: return "f5series";
    default: return "none";
  }
}
