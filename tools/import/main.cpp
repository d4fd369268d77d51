// norvel-import: ELF32 MSP430 relocatable objects to norvel text objects.
//
//   norvel-import [-q] [-i] [--vector-table=<addr>] [-o out.o | -d dir] [-m module] in.o...
//   norvel-import [-q] [-i] -a lib.a in.o...
//   norvel-import [-q] [-i] --gc-sections [--keep=sym...] -a lib.a [-o roots.o] in.o...
//
// Every input is converted in memory first; outputs are written only when
// all of them converted, each through a temporary file that is renamed into
// place, so a failed run leaves no partial output behind.  Objects imported
// in one run know each other's functions, which lets the importer tell a
// function address from a data address across modules.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "elfread.h"
#include "import.h"
#include "split.h"

namespace {

const char* const USAGE =
    "Usage: norvel-import [-q] [-i] [--vector-table=<addr>] [-o out.o | -d dir] [-m module] in.o...\n"
    "       norvel-import [-q] [-i] -a lib.a in.o...\n"
    "       norvel-import [-q] [-i] --gc-sections [--keep=sym...] -a lib.a [-o roots.o] in.o...\n"
    "  -o <file>   output object (one input only)\n"
    "  -d <dir>    directory for the outputs (default: beside each input)\n"
    "  -m <name>   module name (one input only; default: the input's name)\n"
    "  -a <lib.a>  write one library archive of all inputs; inputs that are\n"
    "              norvel objects already are taken as they are\n"
    "  -q          do not print warnings\n"
    "  --vector-table=<addr>\n"
    "              the device's vector table starts at <addr> (0xFFE0, 0xFFC0,\n"
    "              0xFF80 ...) and the N of __interrupt_vector_N is the byte\n"
    "              offset of the slot in it, as in the msp430mcu headers; without\n"
    "              it N is the slot number of the table at 0xFFE0 (0 to 14)\n"
    "  -i          keep immediate code addresses (#f) in place instead of\n"
    "              loading them from the function-literal table (the image then\n"
    "              matches other linkers'; -O re-targets both forms)\n"
    "  --gc-sections  with -a: one archive module per section, so that the\n"
    "              linker takes only the sections that are referenced; the\n"
    "              roots (interrupt vectors, kept sections) go to the object\n"
    "              given with -o (default: the archive's name with .o); link\n"
    "              both: norvel ... roots.o lib.a\n"
    "  --keep=<sym>  with --gc-sections: the section defining <sym> is a root\n"
    "  --help      print this text\n"
    "  --version   print the version\n";

struct Options {
  std::string output, dir, module, archive;
  bool quiet = false;
  bool keep_immediates = false;
  uint32_t vector_table = 0;
  bool gc_sections = false;
  std::set<std::string> keep;
  std::vector<std::string> inputs;
};

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImportError(path + ": cannot open: " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary file beside the output and renames it, so that
// readers never see a half-written file and a failure leaves nothing behind.
// The temporary name is made unique by mkstemp (a fixed name could be a
// planted link); the file gets the mode 0644 less the umask, as a file
// created the ordinary way would, but never one writable by others.
void write_atomically(const std::string& path, const std::string& text) {
  std::vector<char> tmp(path.begin(), path.end());
  const char suffix[] = ".tmp-XXXXXX";
  tmp.insert(tmp.end(), suffix, suffix + sizeof suffix);
  int fd = mkstemp(tmp.data());
  if (fd < 0) throw ImportError(path + ": cannot create: " + std::strerror(errno));
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0644 & ~mask) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    std::remove(tmp.data());
    throw ImportError(path + ": write failed");
  }
  if (std::rename(tmp.data(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.data());
    throw ImportError(path + ": cannot create: " + std::strerror(err));
  }
}

std::string output_name(const Options& opt, const std::string& input) {
  if (!opt.output.empty()) return opt.output;
  size_t slash = input.find_last_of('/');
  std::string dir = opt.dir.empty() ? (slash == std::string::npos ? "" : input.substr(0, slash + 1))
                                    : opt.dir + "/";
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string out = dir + base + ".o";
  if (out == input)
    throw ImportError(input + ": the output would overwrite the input; give -o or -d");
  return out;
}

// A norvel object that goes into an archive unchanged: text with a header
// and a module line, and no archive markers of its own.
std::string checked_text_object(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (text.find('\0') != std::string::npos) throw ImportError(path + ": neither ELF nor a norvel object");
  bool header = false, module = false;
  size_t line_no = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line_no++;
    if (line.size() > 255) throw ImportError(path + "(" + std::to_string(line_no) + "): line longer than 255 characters");
    if (line.compare(0, 6, ".start") == 0 || line.compare(0, 4, ".end") == 0)
      throw ImportError(path + "(" + std::to_string(line_no) + "): archive marker inside an object");
    if (!line.empty() && line[0] == 'H') header = true;
    if (line.size() > 2 && line[0] == 'M') module = true;
    at = end + 1;
  }
  if (!header || !module) throw ImportError(path + ": neither ELF nor a norvel object with header and module records");
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

int run(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (a.size() > 2) {
        into = a.substr(2);
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        throw ImportError("option " + a + " needs a value");
      }
    };
    if (a == "-q") opt.quiet = true;
    else if (a.rfind("--vector-table=", 0) == 0) {
      std::string v = a.substr(15);
      char* end = nullptr;
      unsigned long t = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end != '\0' || t < 0x8000 || t > 0xFFE0 || t % 2 != 0)
        throw ImportError("--vector-table needs an even address from 0x8000 to 0xFFE0, not '" + v + "'");
      opt.vector_table = static_cast<uint32_t>(t);
    } else if (a == "--gc-sections") {
      opt.gc_sections = true;
    } else if (a.compare(0, 7, "--keep=") == 0) {
      opt.keep.insert(a.substr(7));
    } else if (a == "--keep") {
      if (i + 1 >= argc) throw ImportError("option --keep needs a value");
      opt.keep.insert(argv[++i]);
    }
    else if (a == "-i") opt.keep_immediates = true;
    else if (a.compare(0, 2, "-o") == 0) value(opt.output);
    else if (a.compare(0, 2, "-d") == 0) value(opt.dir);
    else if (a.compare(0, 2, "-m") == 0) value(opt.module);
    else if (a.compare(0, 2, "-a") == 0) value(opt.archive);
    else if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (a == "--version") {
      std::cout << "norvel-import (norvel) " NORVEL_VERSION "\n";
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "norvel-import: unknown option " << a << "\n" << USAGE;
      return 1;
    } else {
      opt.inputs.push_back(a);
    }
  }
  if (opt.inputs.empty()) {
    std::cerr << USAGE;
    return 1;
  }
  if (opt.inputs.size() > 1 && ((!opt.output.empty() && !opt.gc_sections) || !opt.module.empty()))
    throw ImportError("-o and -m need exactly one input");
  if (opt.gc_sections && opt.archive.empty()) throw ImportError("--gc-sections needs -a: the sections become archive modules");
  if (!opt.keep.empty() && !opt.gc_sections) throw ImportError("--keep applies with --gc-sections only");
  if (!opt.archive.empty() && ((!opt.output.empty() && !opt.gc_sections) || !opt.dir.empty()))
    throw ImportError("-a writes one archive; -o and -d do not apply");
  std::string roots_path;
  if (opt.gc_sections) {
    roots_path = opt.output;
    if (roots_path.empty()) {
      roots_path = opt.archive;
      if (roots_path.size() > 2 && roots_path.compare(roots_path.size() - 2, 2, ".a") == 0)
        roots_path.resize(roots_path.size() - 2);
      roots_path += ".o";
    }
    if (roots_path == opt.archive) throw ImportError("the root object would overwrite the archive; give -o");
  }
  if (!opt.module.empty() && !import_valid_name(opt.module))
    throw ImportError("module name '" + opt.module + "' is not a valid name");

  // Read and check everything first.
  struct Input {
    std::string path;
    bool elf = false;
    ElfObject obj;
    std::string text;  // norvel object taken as it is
  };
  std::vector<Input> inputs;
  ImportKnowledge known;
  known.keep_immediates = opt.keep_immediates;
  known.vector_table = opt.vector_table;
  for (const std::string& path : opt.inputs) {
    Input in;
    in.path = path;
    std::vector<uint8_t> bytes = read_bytes(path);
    if (elf_is_elf(bytes)) {
      in.elf = true;
      in.obj = elf_parse(path, std::move(bytes));
      import_learn(in.obj, known);
    } else if (!opt.archive.empty()) {
      in.text = checked_text_object(path, bytes);
    } else {
      in.obj = elf_parse(path, std::move(bytes));  // reports "not an ELF file"
    }
    inputs.push_back(std::move(in));
  }

  std::vector<std::pair<std::string, std::string>> outputs;  // path, text
  std::string archive, roots;
  std::vector<std::string> warnings;
  for (Input& in : inputs) {
    std::string text = in.text;
    if (in.elf) {
      std::string name = opt.module.empty() ? import_module_name(in.path) : opt.module;
      ObjModule mod = import_object(in.obj, name, known);
      warnings.insert(warnings.end(), mod.warnings.begin(), mod.warnings.end());
      if (opt.gc_sections) {
        SplitModules split = import_split_sections(mod, opt.keep);
        if (!import_module_empty(split.root)) roots += import_write_module(split.root);
        for (const ObjModule& m : split.sections) archive += ".start\n" + import_write_module(m) + ".end\n";
        continue;
      }
      text = import_write_module(mod);
    }
    if (opt.archive.empty())
      outputs.emplace_back(output_name(opt, in.path), text);
    else
      archive += ".start\n" + text + ".end\n";
  }
  if (!opt.quiet)
    for (const std::string& w : warnings) std::cerr << "norvel-import: warning: " << w << "\n";
  if (opt.gc_sections) {
    // The roots object exists even when nothing is a root, so that a
    // Makefile can name it; a module without areas or symbols links to
    // nothing.
    if (roots.empty()) roots = "XL\nH 0 areas 0 global symbols\nM " + import_module_name(roots_path) + "\n";
    write_atomically(opt.archive, archive);
    write_atomically(roots_path, roots);
  } else if (!opt.archive.empty()) {
    write_atomically(opt.archive, archive);
  } else {
    for (const auto& [path, text] : outputs) write_atomically(path, text);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ImportError& e) {
    std::cerr << "norvel-import: error: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "norvel-import: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "norvel-import: error: " << e.what() << "\n";
  }
  return 1;
}
