// The ELF writer on hand-made link models: headers, loadable blocks,
// sections, symbols and the line tables, read back with a small reader of
// its own and, where installed, with the LLVM tools.
#include "output/elfout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compress/optimize.h"
#include "output/elfdwarf.h"
#include "outputmodel.h"
#include "testutil.h"

namespace {

// Little-endian, low byte first: the bytes 00 11 read as 0x1100. Access goes through at(), so an
// offset beyond the file throws and fails the test instead of reading stray memory.
uint32_t rd16(const std::vector<uint8_t>& b, size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
uint32_t rd32(const std::vector<uint8_t>& b, size_t at) { return rd16(b, at) | (rd16(b, at + 2) << 16); }

// parse() fills this by position, so the members after the name must keep the order of the words
// at 4, 8, 12 and on to 28 of an ELF section header.
struct Sec {
  std::string name;
  uint32_t type, flags, addr, offset, size, link, info;
};
// Also filled by position, from the words at 4 to 24 of a program header; swapping two members
// here would silently swap their values.
struct Load {
  uint32_t offset, vaddr, paddr, filesz, memsz, flags;
};
// bind and type are the two halves of one byte in the file. shndx is an index into Parsed::secs,
// except for reserved values such as 0xfff1, which marks an absolute symbol.
struct Sym {
  std::string name;
  uint32_t value, size;
  uint8_t bind, type;
  uint16_t shndx;
};

// secs keeps the null section at index 0, so a section number found in the file can index it
// directly. syms leaves out the null symbol, so syms[k] is entry k + 1 of the file's table.
struct Parsed {
  std::vector<uint8_t> bytes;
  uint16_t type = 0, machine = 0;
  uint32_t entry = 0;
  std::vector<Load> loads;
  std::vector<Sec> secs;
  std::vector<Sym> syms;
  // Answers the first match, or nullptr. Names need not be unique: after small_program(), "lit"
  // finds the section at 0x1000 and not the one at 0x1004. The pointer leads into secs and lasts
  // only while that vector is unchanged.
  const Sec* find(const std::string& name) const {
    for (const Sec& s : secs)
      if (s.name == name) return &s;
    return nullptr;
  }
  const Sym* sym(const std::string& name) const {
    for (const Sym& s : syms)
      if (s.name == name) return &s;
    return nullptr;
  }
};

// Stops at the zero byte or at the end of the file, whichever comes first; an offset beyond the
// end gives an empty string.
std::string cstr(const std::vector<uint8_t>& b, size_t at) {
  std::string s;
  while (at < b.size() && b[at]) s += static_cast<char>(b[at++]);
  return s;
}

// The checks in here are EXPECT because gtest's ASSERT macros need a function returning void.
// Reading therefore goes on after a mismatch, and one bad header field can bring further failures
// with it.
Parsed parse(std::vector<uint8_t> b) {
  Parsed p;
  p.bytes = b;
  // The literal is split after \x7f because a hex escape swallows the hex digits that follow, and
  // the E would be one. The three 01 bytes mean 32-bit, little-endian and version 1.
  EXPECT_EQ(std::memcmp(b.data(), "\x7f" "ELF\x01\x01\x01", 7), 0);
  p.type = static_cast<uint16_t>(rd16(b, 16));
  p.machine = static_cast<uint16_t>(rd16(b, 18));
  p.entry = rd32(b, 24);
  uint32_t phoff = rd32(b, 28), shoff = rd32(b, 32);
  uint32_t phnum = rd16(b, 44), shnum = rd16(b, 48), shstrndx = rd16(b, 50);
  for (uint32_t k = 0; k < phnum; ++k) {
    size_t at = phoff + 32 * k;
    EXPECT_EQ(rd32(b, at), 1u);  // PT_LOAD
    p.loads.push_back({rd32(b, at + 4), rd32(b, at + 8), rd32(b, at + 12), rd32(b, at + 16), rd32(b, at + 20),
                       rd32(b, at + 24)});
  }
  // Name offsets are set aside at first: the section holding the names is itself one of those
  // being read, so its file offset is certain only after the loop.
  std::vector<uint32_t> names;
  for (uint32_t k = 0; k < shnum; ++k) {
    size_t at = shoff + 40 * k;
    names.push_back(rd32(b, at));
    p.secs.push_back({"", rd32(b, at + 4), rd32(b, at + 8), rd32(b, at + 12), rd32(b, at + 16), rd32(b, at + 20),
                      rd32(b, at + 24), rd32(b, at + 28)});
  }
  for (uint32_t k = 0; k < shnum; ++k) p.secs[k].name = cstr(b, p.secs[shstrndx].offset + names[k]);
  if (const Sec* st = p.find(".symtab")) {
    const Sec& str = p.secs[st->link];
    // Starts 16 bytes in, past the null symbol. Byte 12 of an entry packs two values: 0x12 is
    // binding 1 (global) and type 2 (function).
    for (uint32_t at = st->offset + 16; at < st->offset + st->size; at += 16)
      p.syms.push_back({cstr(b, str.offset + rd32(b, at)), rd32(b, at + 4), rd32(b, at + 8),
                        static_cast<uint8_t>(b[at + 12] >> 4), static_cast<uint8_t>(b[at + 12] & 15),
                        static_cast<uint16_t>(rd16(b, at + 14))});
  }
  return p;
}

class Elf : public ::testing::Test {
 protected:
  ScratchDir dir;
  Area* text = nullptr;
  AreaSegment* text_seg = nullptr;

  void SetUp() override {
    link_reset_all();
    set_message_file("main.o");
    lex_state.radix = 16;
    model_state.settings.base_name = dir.file("prog");
    create_memory_map(0xff, 0x10064);
  }

  // Sets the used flag with each byte, since the loadable blocks are runs of flagged addresses and
  // not of particular values.
  void put(uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      area_state.maps->data[address + i] = bytes[i];
      area_state.maps->used[address + i] = 1;
    }
  }

  // text 0x1100..0x1110 (main, a label, a piece of header code), lit with a
  // padding hole, RAM data, and the reset vector of an absolute table.
  void small_program() {
    Header* h = model::add_header(model::add_input("main.o"), "main");
    // No bytes are put into this area, so it gets a section but no loadable block.
    Area* data = model::add_area("data", AREA_RAM, 0x200, 4);
    AreaSegment* d = model::add_segment(data, h, 0x200, 4);
    model::define("counter", d, 2);
    Area* lit = model::add_area("lit", 0, 0x1000, 6);
    model::add_segment(lit, h, 0x1000, 4);  // 3 bytes and a padding byte
    model::add_segment(lit, h, 0x1004, 2);
    // Three bytes for a segment of four: 0x1003 stays unused, which cuts lit into runs of 3 and 2
    // bytes.
    put(0x1000, {'a', 'b', 'c'});
    put(0x1004, {1, 0});
    text = model::add_area("text", 0, 0x1100, 0x10);
    text_seg = model::add_segment(text, h, 0x1100, 0x10);
    model::define("main", text_seg, 0);
    model::define("spin", text_seg, 0xC);
    model::feed_debug({"dbfile /src/main.c", "dbfunc e main 0 fI", "dbline FFFFFFFF 0", "dbline 3 0",
                       "dbline 4 4", "dbline 6 8", "dbline 0 C", "dbfile /src/util.h", "dbfunc s ? 4 fI",
                       "dbline 9 4", "dbline 0 8", "dbfile /src/main.c", "dbfunc s helper C fI",
                       "dbline FFFFFFFF C", "dbline 12 C" /* line 0x12 */, "dbline 0 10"});
    put(0x1100, {0x0a, 0x12, 0x0a, 0x4d, 0x0a, 0x5c, 0x0a, 0x5a, 0x3a, 0x41, 0x30, 0x41, 0xff, 0x3f, 0x30, 0x41});
    Area* vector = model::add_area("vector", AREA_ABS | AREA_OVR, 0xFFE0, 0x20);
    // The segment starts at 0 although the area lies at 0xFFE0: a symbol's address is segment
    // address plus value, here 0 + 0xFFFE.
    AreaSegment* v = model::add_segment(vector, h, 0, 0x20);
    model::define("__reset_vector", v, 0xFFFE);
    put(0xFFFE, {0x00, 0x11});
  }
};

TEST_F(Elf, HeaderLoadsAndSectionsFollowTheImage) {
  small_program();
  Parsed p = parse(elf_image());
  EXPECT_EQ(p.type, 2);        // ET_EXEC
  EXPECT_EQ(p.machine, 105);   // EM_MSP430
  EXPECT_EQ(p.entry, 0x1100u);  // the reset vector's word
  // One block per run of used bytes, each holding exactly the image bytes.
  ASSERT_EQ(p.loads.size(), 4u);
  // The unused byte at 0x1003 gives lit two blocks, and only the last 2 of the vector area's 32
  // bytes are used, so its block starts at 0xFFFE.
  const uint32_t lo[] = {0x1000, 0x1004, 0x1100, 0xFFFE}, size[] = {3, 2, 16, 2};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(p.loads[k].vaddr, lo[k]);
    EXPECT_EQ(p.loads[k].paddr, lo[k]);
    EXPECT_EQ(p.loads[k].filesz, size[k]);
    EXPECT_EQ(p.loads[k].memsz, size[k]);
    // File offset and address must agree modulo the alignment of the block, so an odd address
    // would need an odd offset.
    EXPECT_EQ(p.loads[k].offset % 2, lo[k] % 2);
    for (uint32_t i = 0; i < size[k]; ++i)
      EXPECT_EQ(p.bytes[p.loads[k].offset + i], area_state.maps->data[lo[k] + i]);
  }
  EXPECT_EQ(p.loads[2].flags, 5u);  // R X: the text
  EXPECT_EQ(p.loads[0].flags, 4u);
  // Sections: named after their areas, in address order; the hole splits lit.
  std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t, uint32_t>> want = {
      {"data", 8, 3, 0x200, 4}, {"lit", 1, 2, 0x1000, 3}, {"lit", 1, 2, 0x1004, 2},
      {"text", 1, 6, 0x1100, 16}, {"vector", 1, 2, 0xFFFE, 2}};
  // The extra one is the null section, which the loop skips with k + 1. In the table above, type 8
  // is a section without file contents and 1 one with them; flags 3 are write and allocate, 2
  // allocate, 6 allocate and execute.
  ASSERT_GE(p.secs.size(), want.size() + 1);
  for (size_t k = 0; k < want.size(); ++k) {
    const Sec& s = p.secs[k + 1];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(std::tuple(s.name, s.type, s.flags, s.addr, s.size), want[k]);
  }
}

TEST_F(Elf, SymbolsAreTypedAndSized) {
  small_program();
  Parsed p = parse(elf_image());
  // A failed ASSERT leaves only this lambda, so one missing symbol does not keep the others from
  // being checked. Binding is 0 for local and 1 for global; type is 0 for none, 1 for data and 2
  // for a function.
  auto check = [&](const char* name, uint32_t value, uint32_t size, uint8_t bind, uint8_t type, const char* sec) {
    SCOPED_TRACE(name);
    const Sym* s = p.sym(name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, value);
    EXPECT_EQ(s->size, size);
    EXPECT_EQ(s->bind, bind);
    EXPECT_EQ(s->type, type);
    if (sec)
      EXPECT_EQ(p.secs.at(s->shndx).name, sec);
    else
      EXPECT_EQ(s->shndx, 0xfff1);
  };
  check("main", 0x1100, 12, 1, 2, "text");       // a function record names it
  check("spin", 0x110C, 0, 1, 2, "text");        // a label in the text area
  check("helper", 0x110C, 4, 0, 2, "text");      // a static function of the records
  check("counter", 0x202, 0, 1, 1, "data");      // data
  check("__reset_vector", 0xFFFE, 0, 1, 1, "vector");
  check("__text_start", 0x1100, 0, 1, 0, "text");  // area start symbols
  check("__lit_start", 0x1000, 0, 1, 0, "lit");
  EXPECT_FALSE(p.sym("?"));
  // Locals first: the symbol table's info is the first global's index.
  const Sec* st = p.find(".symtab");
  ASSERT_TRUE(st);
  // k + 1 is the symbol's index in the file, as parse() dropped the null entry.
  for (size_t k = 0; k < p.syms.size(); ++k) EXPECT_EQ(p.syms[k].bind == 0, k + 1 < st->info) << p.syms[k].name;
}

TEST_F(Elf, EveryAddressOfAFunctionHasItsLine) {
  small_program();
  ElfDebugView view = elf_debug_view();
  ASSERT_EQ(view.files, (std::vector<std::string>{"/src/main.c", "/src/util.h"}));
  ElfDwarf d = elf_dwarf(view);
  EXPECT_FALSE(d.line.empty());
  EXPECT_FALSE(d.info.empty());
  std::vector<uint8_t> file = elf_image();
  dir.write("prog.elf", std::string(file.begin(), file.end()));
  // The view and the two DWARF parts are checked before this point, so a machine without the tools
  // still tests them.
  if (!have_program("llvm-symbolizer") || !have_program("llvm-dwarfdump")) GTEST_SKIP() << "no LLVM tools";
  RunResult v = run_program("llvm-dwarfdump", {"--verify", "prog.elf"}, dir.path());
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("No errors."), std::string::npos) << v.out;
  RunResult r = run_program("llvm-symbolizer",
                            {"--obj=prog.elf", "0x1100", "0x1102", "0x1104", "0x1106", "0x1108", "0x110A", "0x110C",
                             "0x110E"},
                            dir.path());
  EXPECT_EQ(r.out,
            "main\n/src/main.c:3:0\n\nmain\n/src/main.c:3:0\n\n"
            "main\n/src/util.h:9:0\n\nmain\n/src/util.h:9:0\n\n"
            "main\n/src/main.c:6:0\n\nmain\n/src/main.c:6:0\n\n"
            "helper\n/src/main.c:18:0\n\nhelper\n/src/main.c:18:0\n\n");
}

TEST_F(Elf, WithoutDebugRecordsThereAreNoDebugSections) {
  Header* h = model::add_header(model::add_input("a.o"), "a");
  text = model::add_area("text", 0, 0x1100, 2);
  model::define("start", model::add_segment(text, h, 0x1100, 2), 0);
  put(0x1100, {0xff, 0x3f});
  Parsed p = parse(elf_image());
  // rfind with position 0 can match only at the start of the name, so it is a prefix test.
  for (const Sec& s : p.secs) EXPECT_EQ(s.name.rfind(".debug", 0), std::string::npos) << s.name;
  EXPECT_EQ(p.entry, 0u);  // no reset vector
  ASSERT_TRUE(p.sym("start"));
  EXPECT_EQ(p.sym("start")->type, 2);
}

// An empty image: a valid file with no loadable block.
TEST_F(Elf, NothingLinked) {
  Parsed p = parse(elf_image());
  EXPECT_TRUE(p.loads.empty());
  EXPECT_TRUE(p.find(".symtab"));
}

// More pieces than ELF section indexes can count: an error, and no file.
TEST_F(Elf, AnImageOfTooManyPiecesIsRefused) {
  Header* h = model::add_header(model::add_input("a.o"), "a");
  Area* ram = model::add_area("data", AREA_RAM, 0, 0x10000);
  // Points at the link to fill next, so each segment is appended in one step without walking a
  // list that grows to 32768 entries.
  AreaSegment** tail = &ram->segments;
  for (uint32_t a = 0; a < 0x10000; a += 2) {  // 32768 pieces
    AreaSegment* seg = new_record<AreaSegment>();
    seg->area = ram;
    seg->header = h;
    seg->address = a;
    seg->size = 1;
    *tail = seg;
    tail = &seg->next;
  }
  // Even addresses belong to one-byte RAM segments and odd ones to one-byte runs of the image.
  // Together they ask for 65536 sections, while a section index has 16 bits.
  for (uint32_t a = 1; a < 0x10000; a += 2) put(a, {0});                        // and 32768 more
  text = model::add_area("text", 0, 0, 0x10000);
  model::add_segment(text, h, 0, 0x10000);
  int before = diag_state.error_count;
  EXPECT_TRUE(elf_image().empty());
  EXPECT_EQ(diag_state.error_count, before + 1);
}

// A failed write is an error, not a silent short file.
TEST_F(Elf, AWriteThatFailsIsAnError) {
  small_program();
  FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full";
  int before = diag_state.error_count;
  // The writer takes over the file, so the test must not close it. A short output may sit in the
  // stdio buffer and fail only when flushed, so the close has to be checked as well as the writes.
  elf_set_output(full, "/dev/full");
  elf_write();  // closes the file
  EXPECT_EQ(diag_state.error_count, before + 1);
}

}  // namespace
