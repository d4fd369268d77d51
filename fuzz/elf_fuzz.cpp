// Fuzz target "elf": the ELF importer (tools/import) on fuzzed ELF files,
// and the linker on every object the importer writes.
//
// The importer must answer every file with an object or an ImportError; any
// other exception escapes and is reported as a crash.  An object it writes
// must be one the linker reads without a complaint about its records: the
// link may still fail (a reference nothing defines), but never because the
// importer wrote something the record grammar does not allow.  The same
// holds for the root object and the archive that --gc-sections makes of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elfread.h"
#include "fuzz_support.h"
#include "import.h"
#include "split.h"

namespace {
// Messages of the reader and the relocation stage about malformed records.
const char* const RECORD_COMPLAINTS[] = {
    "record:",        "record without",      "R input error",  "R area error",
    "R symbol error", "P input error",       "P area error",   "P symbol error",
    "list overflow",  "invalid symbol type", "no header defined", "conflicting flags",
    "!X ",
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup("elf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text, roots, archive;
  try {
    ElfObject obj = elf_parse("fuzz.elf", std::vector<uint8_t>(data, data + size));
    ImportKnowledge known;
    import_learn(obj, known);
    ObjModule mod = import_object(obj, "fuzz", known);
    text = import_write_module(mod);
    SplitModules split = import_split_sections(mod, {"main"});
    roots = import_module_empty(split.root) ? "XL\nH 0 areas 0 global symbols\nM roots\n"
                                            : import_write_module(split.root);
    for (const ObjModule& m : split.sections) archive += ".start\n" + import_write_module(m) + ".end\n";
  } catch (const ImportError&) {
    return 0;
  }
  fuzz_write("imp.o", text);
  FuzzLink r = fuzz_link({"-R", "imp.o", "-o", "out", "-fihx_coff", "-g"});
  for (const char* c : RECORD_COMPLAINTS)
    if (r.err.find(c) != std::string::npos)
      fuzz_fail(std::string("the linker refuses an imported object: ") + c, r.err + "----\n" + text);
  // The source lines it imported, as DWARF in the ELF output.
  fuzz_write("imp.o", text);
  fuzz_link({"-R", "imp.o", "-o", "out", "-felf", "-g"});
  fuzz_write("roots.o", roots);
  fuzz_write("sections.a", archive);
  FuzzLink g = fuzz_link({"-R", "roots.o", "sections.a", "-o", "out"});
  for (const char* c : RECORD_COMPLAINTS)
    if (g.err.find(c) != std::string::npos)
      fuzz_fail(std::string("the linker refuses a section module: ") + c, g.err + "----\n" + roots + archive);
  return 0;
}
