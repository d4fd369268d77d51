// Shared harness of the fuzz targets (see fuzz_support.h for what a run must
// never do).
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>

#include "base/lkdiag.h"
#include "compress/optimize.h"
#include "driver/lkmain.h"
#include "link/lkarea.h"

namespace {

// State shared by the whole process: fuzz_setup fills it once, and fuzz_write, fuzz_link and
// fuzz_clean keep `written` in step with the input files on disk.
struct Harness {
  std::string scratch;                          // absolute, no trailing "/"
  std::string tmpdir;                           // scratch + "/tmp", the linker's TMPDIR
  std::map<std::string, std::string> fixtures;  // name -> contents
  std::set<std::string> written;                // fuzz_write files of this input
  // While set, fuzz_link runs every link twice and compares the two results.
  bool repeat = true;
  bool strict = false;                          // NORVEL_FUZZ_STRICT=1: "!X" is a finding
  std::map<std::string, size_t> internal;       // "!X" conditions seen, with counts
  // Makes a second fuzz_setup return at once.
  bool ready = false;
};
Harness h;

// Runs at normal exit. The error_code overload keeps a failed removal from throwing there.
// std::abort skips exit handlers, so after fuzz_fail the scratch directory stays on disk.
void remove_scratch() {
  if (h.scratch.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(h.scratch, ec);
}

// The condition line of an internal-failure message, or "".
std::string internal_failure(const std::string& err) {
  // Messages of other classes may quote input that holds "!X ".
  size_t at = err.rfind("!X The compiler", 0) == 0 ? 0 : err.find("\n!X The compiler");
  // The marker counts only at the start of the text or of a line, so quoted input in the middle of
  // a line is not mistaken for it.
  if (at == std::string::npos) return "";
  size_t cond = err.find("information\n", at);
  if (cond == std::string::npos) return "(unparsed)";
  // Steps over "information\n", 12 characters, to the condition that follows it.
  cond += 12;
  size_t end = err.find(" to \"", cond);
  // The condition ends before ` to "`; without that text the rest of the message is taken.
  std::string s = err.substr(cond, end == std::string::npos ? std::string::npos : end - cond);
  while (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

void report_internal_failures() {
  if (h.internal.empty()) return;
  std::fprintf(stderr, "norvel-fuzz: internal consistency failures (\"!X\") seen:\n");
  for (const auto& [cond, n] : h.internal) std::fprintf(stderr, "  %zu x %s\n", n, cond.c_str());
}

// What the process's open file descriptors refer to, for a message.
std::string describe_open_fds() {
  std::string s;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminating NUL. The zeroed buffer and the byte held back supply one,
      // even when a long target is cut off.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      s += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    closedir(d);
  }
  return s;
}

// The count includes ".", ".." and the descriptor opendir itself uses, so it only means something
// when compared with another count taken the same way.
size_t count_open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A file that cannot be opened gives "", just as an empty one does.
std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Replaces the whole contents. Relative names land in the scratch directory, because fuzz_setup
// made it the working directory.
void spill(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzz_fail("cannot write scratch file", path);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    fuzz_fail("short write of scratch file", path);
  std::fclose(f);
}

// The temporary file's name differs from run to run; messages and outputs
// are compared with it replaced.
std::string normalise(std::string s) {
  // Each name runs from the temporary directory's path up to a quote, space, line end or the end
  // of the text, so '<tmpdir>/ab12' becomes '<tmp>'. The replacement does not contain the path, so
  // the loop ends.
  for (size_t at; (at = s.find(h.tmpdir)) != std::string::npos;) {
    size_t end = at + h.tmpdir.size();
    while (end < s.size() && s[end] != '\'' && s[end] != ' ' && s[end] != '\n') ++end;
    s.replace(at, end - at, "<tmp>");
  }
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the writers use upper-case digits only
}

// The bytes of one record line after its two-letter or one-letter lead.
bool hex_bytes(const std::string& line, size_t from, std::vector<unsigned>& out) {
  out.clear();
  // The subtraction is unsigned: callers must check first that the line reaches `from`. Both
  // record checkers test a minimum length before they call.
  if ((line.size() - from) % 2 != 0) return false;
  for (size_t i = from; i < line.size(); i += 2) {
    int a = hex_digit(line[i]), b = hex_digit(line[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<unsigned>(a * 16 + b));
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text, const std::string& name) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without '\n' is a failure, so a truncated record file is noticed here.
    if (nl == std::string::npos) fuzz_fail("record file does not end with a line end", name);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// An Intel HEX file of a successful link: well formed, ends with the end
// record, and holds exactly the used bytes of the image below 0x10000 (every
// byte with -F).
void check_intel_hex(const std::string& name, const std::string& text) {
  // Reads the linker's live image, so link_once must call this before link_reset_all.
  const MemoryMap* image = area_state.maps;
  if (!image) fuzz_fail("HEX file written without an image", name);
  // Holds the byte written at each address, or -1 where no record wrote one; this catches
  // duplicates and later serves the comparison with the image.
  std::vector<int> seen(0x10000, -1);
  std::vector<unsigned> b;
  bool ended = false;
  for (const std::string& line : lines_of(text, name)) {
    if (ended) fuzz_fail("HEX record after the end record", name + ": " + line);
    // Eleven characters are the colon and five bytes, the shortest record there is, so b[0] to
    // b[3] exist below.
    if (line.size() < 11 || line[0] != ':' || !hex_bytes(line, 1, b))
      fuzz_fail("malformed HEX record", name + ": " + line);
    unsigned sum = 0;
    for (unsigned v : b) sum += v;
    // The checksum byte brings the sum to 0 modulo 256: for :00000001FF it is 1 + 255 = 256.
    if ((sum & 0xff) != 0) fuzz_fail("bad HEX checksum", name + ": " + line);
    unsigned n = b[0], address = b[1] * 256 + b[2], type = b[3];
    // Besides its n data bytes a record holds five: the count, two of address, the type and the
    // checksum.
    if (b.size() != n + 5) fuzz_fail("HEX byte count does not match the record", line);
    if (type == 1) {
      if (line != ":00000001FF") fuzz_fail("odd HEX end record", line);
      ended = true;
      continue;
    }
    if (type != 0 || n == 0 || n > 20) fuzz_fail("unexpected HEX record", line);
    for (unsigned k = 0; k < n; ++k) {
      unsigned a = address + k;
      if (a >= 0x10000) fuzz_fail("HEX record crosses 0x10000", line);
      if (seen[a] >= 0) fuzz_fail("HEX address written twice", line);
      seen[a] = static_cast<int>(b[4 + k]);
    }
  }
  if (!ended) fuzz_fail("HEX file without its end record", name);
  bool all = model_state.settings.fill_all;
  for (uint32_t a = 0; a < 0x10000; ++a) {
    bool in_image = a < image->size;
    bool used = in_image && image->used[a];
    // Works in both directions: a used byte missing from the file fails, and so does a written
    // byte that is unused or beyond the image. With fill_all, every address inside the image must
    // have been written.
    if ((used || (all && in_image)) != (seen[a] >= 0)) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "address %#x: used %d, in the HEX file %d", a, used,
                    seen[a] >= 0);
      fuzz_fail("HEX file and image disagree", msg);
    }
    // A written address is known to lie inside the image here, since the check above has aborted
    // otherwise.
    if (seen[a] >= 0 && image->data[a] != seen[a]) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "address %#x: image %#x, HEX %#x", a, image->data[a], seen[a]);
      fuzz_fail("HEX byte differs from the image", msg);
    }
  }
}

// S1 records are written during pass 2, so they are checked for form only.
void check_s19(const std::string& name, const std::string& text) {
  std::vector<unsigned> b;
  for (const std::string& line : lines_of(text, name)) {
    if (line.size() < 10 || line.compare(0, 2, "S1") != 0 || !hex_bytes(line, 2, b))
      fuzz_fail("malformed S1 record", name + ": " + line);
    // The count covers everything after itself, the two address bytes and the checksum included.
    if (b[0] != b.size() - 1) fuzz_fail("S1 count does not match the record", line);
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
    // The checksum is the complement of the sum's low byte: S1030000FC sums to 3, and ~3 & 0xff is
    // FC.
    if (((~sum) & 0xff) != b.back()) fuzz_fail("bad S1 checksum", line);
  }
}

// Collects the files a run created (and checks how they were created), then
// removes them and restores the fixtures.
std::map<std::string, std::string> collect_outputs() {
  // Runs before link_reset_all and only reads; fuzz_link calls fuzz_clean afterwards to delete the
  // files.
  std::map<std::string, std::string> files;
  for (const std::string& dir : {h.scratch, h.tmpdir}) {
    DIR* d = opendir(dir.c_str());
    if (!d) fuzz_fail("scratch directory vanished", dir);
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (dir == h.scratch && (name == "tmp" || h.fixtures.count(name))) continue;
      std::string path = dir + "/" + name;
      struct stat st;
      // lstat does not follow links, so a symbolic link created by the run is reported as
      // something other than a file.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (dir == h.tmpdir) fuzz_fail("temporary file left behind", path);
      if (!S_ISREG(st.st_mode)) fuzz_fail("the run created something other than a file", path);
      // Input files are left out of the result and of the mode check, as the harness created them
      // itself.
      if (!h.written.count(name)) {
        // fuzz_setup cleared the umask, so the mode seen here is the one the file was created
        // with, with nothing masked away.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
          char mode[16];
          std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
          fuzz_fail("output file writable by others (mode " + std::string(mode) + ")", path);
        }
        files[name] = slurp(path);
      }
    }
    closedir(d);
  }
  return files;
}

FuzzLink link_once(const std::vector<std::string>& args) {
  // Taken before the memory streams open; both are closed again by the time of the second count.
  size_t fds_before = count_open_fds();
  std::vector<std::string> words{"norvel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not change until the link has
  // returned.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  char* err_buf = nullptr;
  size_t err_len = 0;
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* err = open_memstream(&err_buf, &err_len);
  FILE* out = open_memstream(&out_buf, &out_len);
  if (!err || !out) fuzz_fail("open_memstream failed");
  FILE* saved_err = stderr;
  FILE* saved_out = stdout;
  stderr = err;
  stdout = out;

  FuzzLink r;
  std::string escaped;
  r.status = lkmain_run_guarded(static_cast<int>(words.size()), argv.data(), &escaped);
  // Runs while the streams are still redirected, so anything the cleanups print is captured too.
  diag_run_cleanups();

  stderr = saved_err;
  stdout = saved_out;
  // Closing the streams brings the buffers and lengths up to date, so it must come before the
  // copies below. The buffers belong to the caller and are freed by hand.
  std::fclose(err);
  std::fclose(out);
  r.err.assign(err_buf, err_len);
  r.out.assign(out_buf, out_len);
  std::free(err_buf);
  std::free(out_buf);
  if (!escaped.empty()) fuzz_fail("exception escaped the link: " + escaped, r.err);
  if (r.status != 0 && r.status != 1)
    fuzz_fail("exit status " + std::to_string(r.status), r.err);
  std::string internal = internal_failure(r.err);
  if (!internal.empty()) {
    if (r.status != 1) fuzz_fail("internal failure without exit status 1", r.err);
    if (h.strict) fuzz_fail("internal consistency failure", r.err);
    // Outside strict mode the condition is only counted, for the summary at exit.
    h.internal[internal]++;
  }

  // A fatal exit leaves the output files open (the process would flush
  // them as it ends); flush them before reading.
  std::fflush(nullptr);
  r.files = collect_outputs();
  for (const auto& [name, text] : r.files) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext == "s19") check_s19(name, text);
    // A failed link may leave a HEX file incomplete, so only a successful one is compared with the
    // image; S1 records are checked either way.
    if (ext == "hex" && r.status == 0) check_intel_hex(name, text);
  }

  // Nothing of the run may outlive a reset: no open file, no buffer.
  link_reset_all();
  size_t fds = count_open_fds();
  if (fds != fds_before)
    fuzz_fail("open files after a reset: " + std::to_string(fds) + ", before the link " +
                  std::to_string(fds_before),
              describe_open_fds());
  return r;
}

}  // namespace

// Does not return. Callers put the real stderr back first, or the message would end up in a
// capture buffer.
void fuzz_fail(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "\n==norvel-fuzz== %s\n", what.c_str());
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// Turns both kinds of slash into '_', so "a/b\c" becomes "a_b_c" and the text cannot name a file
// in another directory.
std::string fuzz_confine(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  return s;
}

std::string fuzz_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The unsigned type matters: a negative char would index outside the digits.
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

void fuzz_setup(const char* target) {
  if (h.ready) return;
  // With no umask, collect_outputs can see exactly which permissions the linker asked for.
  umask(0);
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/norvel-fuzz-" + target + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) fuzz_fail("cannot create the scratch directory", templ);
  h.scratch = buf.data();
  std::atexit(remove_scratch);
  if (chdir(h.scratch.c_str()) != 0) fuzz_fail("cannot enter the scratch directory", h.scratch);
  h.tmpdir = h.scratch + "/tmp";
  if (mkdir(h.tmpdir.c_str(), 0700) != 0) fuzz_fail("cannot create", h.tmpdir);
  // Must follow the getenv above, which reads the caller's TMPDIR to place the scratch directory.
  setenv("TMPDIR", h.tmpdir.c_str(), 1);
  unsetenv("ZRV_LIB");
  unsetenv("ZRV430_LINKER_OPTS");
  // A fixed time stamp keeps the date from making two runs differ.
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  const char* repeat = std::getenv("NORVEL_FUZZ_REPEAT");
  h.repeat = !(repeat && std::strcmp(repeat, "0") == 0);
  const char* strict = std::getenv("NORVEL_FUZZ_STRICT");
  h.strict = strict && std::strcmp(strict, "1") == 0;
  // Exit handlers run in reverse order, so the summary is printed before the scratch directory
  // goes.
  std::atexit(report_internal_failures);
  link_reset_all();
  h.ready = true;
}

void fuzz_fixture(const std::string& name, std::string_view bytes) {
  // The copy in memory is what fuzz_clean restores from. Call fuzz_setup first, or the file lands
  // in another directory.
  h.fixtures[name] = std::string(bytes);
  spill(name, bytes);
}

void fuzz_write(const std::string& name, std::string_view bytes) {
  if (h.fixtures.count(name)) fuzz_fail("fuzz_write over a fixture", name);
  h.written.insert(name);
  spill(name, bytes);
}

void fuzz_clean() {
  for (const std::string& dir : {h.tmpdir, h.scratch}) {
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> doomed;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || (dir == h.scratch && (name == "tmp" || h.fixtures.count(name))))
        continue;
      // Names are gathered first and removed after closedir, so the directory does not change
      // while it is being read.
      doomed.push_back(dir + "/" + name);
    }
    closedir(d);
    for (const std::string& p : doomed) std::remove(p.c_str());
  }
  // Inputs are forgotten as well as deleted: whoever wants them for another link must call
  // fuzz_write again.
  h.written.clear();
  // A run may delete a fixture (an "@-" option file) or change one; put
  // every fixture back as it was.
  for (const auto& [name, bytes] : h.fixtures) {
    struct stat st;
    // The size comparison comes first and spares reading a fixture that is missing or has a
    // different length.
    if (stat(name.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != bytes.size() ||
        slurp(name) != bytes)
      spill(name, bytes);
  }
}

void fuzz_call(const std::function<void()>& body) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* sink = open_memstream(&buf, &len);
  if (!sink) fuzz_fail("open_memstream failed");
  FILE* saved_err = stderr;
  FILE* saved_out = stdout;
  stderr = sink;
  stdout = sink;
  std::string escaped;
  try {
    // LinkExit and CompressorAbort are accepted ways to end. Any other exception is noted and
    // reported only after the streams are back in place.
    body();
  } catch (const LinkExit&) {
  } catch (const CompressorAbort&) {
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "an unknown exception";
  }
  stderr = saved_err;
  stdout = saved_out;
  std::fclose(sink);
  std::string text(buf, len);
  std::free(buf);
  if (!escaped.empty()) fuzz_fail("exception escaped: " + escaped, text);
  // Drops the linker state the body left, so the next call starts afresh.
  link_reset_all();
}

FuzzLink fuzz_link(const std::vector<std::string>& args) {
  // Inputs written with fuzz_write must be there for the second run too.
  std::map<std::string, std::string> inputs;
  // Read before the first link, since fuzz_clean deletes these files and the link itself might
  // change them.
  for (const std::string& name : h.written) inputs[name] = slurp(name);

  FuzzLink first = link_once(args);
  if (!h.repeat) {
    fuzz_clean();
    return first;
  }
  fuzz_clean();
  // fuzz_clean emptied `written`, so going through fuzz_write also registers the names again;
  // otherwise the second run would report its inputs as outputs.
  for (const auto& [name, bytes] : inputs) fuzz_write(name, bytes);
  FuzzLink second = link_once(args);
  fuzz_clean();

  if (first.status != second.status)
    fuzz_fail("a second link of the same input ends differently: status " +
              std::to_string(first.status) + " then " + std::to_string(second.status),
              first.err + "----\n" + second.err);
  // Temporary names may differ between runs, so messages are compared after normalise; standard
  // output must match exactly.
  if (normalise(first.err) != normalise(second.err))
    fuzz_fail("a second link of the same input reports differently",
              first.err + "----\n" + second.err);
  if (first.out != second.out) fuzz_fail("a second link of the same input prints differently");
  // Equal counts, together with every name of the first run being found in the second, prove that
  // both wrote the same set of files.
  if (first.files.size() != second.files.size())
    fuzz_fail("a second link of the same input writes other files");
  for (const auto& [name, text] : first.files) {
    auto it = second.files.find(name);
    if (it == second.files.end()) fuzz_fail("a second link does not write", name);
    if (normalise(text) != normalise(it->second))
      fuzz_fail("a second link of the same input writes another " + name);
  }
  // The files are already gone from disk; the result carries their contents in memory.
  return first;
}
