// norvel-import: ELF32 MSP430 relocatable objects to norvel text objects.
//
//   norvel-import [-q] [-i] [--vector-table=<addr>] [-o out.o | -d dir] [-m module] in.o...
//   norvel-import [-q] [-i] -a lib.a in.o...
//   norvel-import [-q] [-i] --gc-sections [--keep=sym...] -a lib.a [-o roots.o] in.o...
//
// Every input is converted in memory first; outputs are written only when
// all of them converted, each through a temporary file, and renamed into
// place only once all were written, so a failed run leaves every output as
// it was and no temporary behind.  Objects imported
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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "base/outfile.h"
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

// The identity of a file: its device and inode.  An output whose name leads
// to an input (the same path in another spelling, a hard or symbolic link)
// is refused, and so are two outputs under one name.  A name that does not
// exist yet is identified by its directory's identity and its last part.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  std::string last;  // empty for an existing file
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileId{st.st_dev, st.st_ino, ""};
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Reads a whole input and answers its identity, taken from the file that was
// read.  Only regular files are read: a device or a FIFO could go on
// forever.
std::vector<uint8_t> read_bytes(const std::string& path, FileId* id) {
  FILE* f = open_input_file(path);
  if (!f) throw ImportError(path + ": cannot open: " + std::strerror(errno == EINVAL ? ENODEV : errno));
  struct stat st;
  if (fstat(fileno(f), &st) == 0) *id = FileId{st.st_dev, st.st_ino, ""};
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) throw ImportError(path + ": cannot read: " + std::strerror(err));
  return bytes;
}

// Every output through the output-file unit: a temporary beside each name,
// every write checked, and the renames only once all of them were written,
// so that a run either replaces all its outputs or leaves them all as they
// were.  The temporaries are on the clean-up list from their creation, so
// an interrupt or a failure removes them too.
void write_all_or_none(const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (const auto& [path, text] : outputs) {
    std::string reason;
    FILE* f = outfile_try_create(path, OUTPUT_PRODUCT, &reason);
    if (!f) throw ImportError(path + ": cannot create: " + reason);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!ok) reason = std::strerror(errno);
    if (!outfile_try_close(f, ok ? &reason : nullptr)) ok = false;
    if (!ok) throw ImportError(path + ": cannot write: " + reason);
  }
  std::string name, reason;
  if (!outfile_try_commit(&name, &reason)) throw ImportError(name + ": cannot write: " + reason);
}

std::string output_name(const Options& opt, const std::string& input) {
  if (!opt.output.empty()) return opt.output;
  size_t slash = input.find_last_of('/');
  std::string dir = opt.dir.empty() ? (slash == std::string::npos ? "" : input.substr(0, slash + 1))
                                    : opt.dir + "/";
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  return dir + base + ".o";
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
    FileId id;
  };
  std::vector<Input> inputs;
  ImportKnowledge known;
  known.keep_immediates = opt.keep_immediates;
  known.vector_table = opt.vector_table;
  for (const std::string& path : opt.inputs) {
    Input in;
    in.path = path;
    std::vector<uint8_t> bytes = read_bytes(path, &in.id);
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
    outputs = {{opt.archive, archive}, {roots_path, roots}};
  } else if (!opt.archive.empty()) {
    outputs = {{opt.archive, archive}};
  }

  // No output may replace an input or another output, whatever the spelling.
  std::vector<FileId> input_ids;
  for (const Input& in : inputs) input_ids.push_back(in.id);
  std::vector<FileId> output_ids;
  for (const auto& [path, text] : outputs) {
    std::optional<FileId> id = file_id(path);
    if (!id) continue;  // no such directory: creating the output reports it
    for (size_t k = 0; k < inputs.size(); ++k)
      if (*id == input_ids[k])
        throw ImportError(path + ": the output would overwrite the input " + inputs[k].path +
                          "; give -o or -d");
    for (const FileId& other : output_ids)
      if (*id == other) throw ImportError(path + ": two outputs of this run have this name");
    output_ids.push_back(*id);
  }
  write_all_or_none(outputs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  diag_prepare_standard_streams();
  diag_install_signal_cleanup();
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const ImportError& e) {
    std::cerr << "norvel-import: error: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "norvel-import: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "norvel-import: error: " << e.what() << "\n";
  }
  diag_run_cleanups();
  return status;
}
