// The link driver.
//
// The run is one straight sequence: gather the settings, let the library pass
// pick the archive modules, open the outputs, read every file twice with the
// layout between the passes, optionally compress the code, check that it fits
// the device and write the outputs.  Every unit does its own work; this file
// only decides the order and the few summary lines.  The settings come from
// driver/options, and which unit reads which record letter is the routing's
// (driver/lkroute).
#include "driver/lkmain.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <exception>
#include <utility>

#include "base/lkdiag.h"
#include "base/outfile.h"
#include "compress/optimize.h"
#include "driver/lkroute.h"
#include "input/lkfile.h"
#include "input/lklex.h"
#include "input/lklib.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkexpr.h"
#include "link/lkrloc.h"
#include "model/lksym.h"
#include "output/coff.h"
#include "output/debug.h"
#include "output/elfout.h"
#include "output/lkhex.h"
#include "output/lkmap.h"
#include "output/report.h"

namespace {

// The files are created here, before any reading, so that a name that cannot
// be created stops the run at once; each writer owns its file from then on.
// Nothing shows under the final names before the link has succeeded
// (base/outfile.h).
void open_outputs() {
  LinkSettings& s = model_state.settings;
  if (s.output_format & FMT_HEX)
    hex_set_output(outfile_create_with_ext(s.base_name, "hex", OUTPUT_PRODUCT));
  if (s.output_format & FMT_COFF)
    coff_set_output(outfile_create_with_ext(s.base_name, "cof", OUTPUT_PRODUCT),
                    s.base_name + ".cof");
  if (s.output_format & FMT_S19) {
    hex_reset();  // -fmots19 after -fintelhex is impossible, but be sure
    hex_set_output(outfile_create_with_ext(s.base_name, "s19", OUTPUT_PRODUCT));
  }
  if (s.output_format & FMT_ELF)
    elf_set_output(outfile_create_with_ext(s.base_name, "elf", OUTPUT_PRODUCT), s.base_name + ".elf");
}

// After a successful link: the writers close their files, then all the
// outputs take their final names together.
void commit_outputs() {
  hex_close_output();
  coff_close_output();
  elf_close_output();
  outfile_commit();
}

// After a failed link: no output shows, the previous ones stay as they were.
void drop_outputs() {
  hex_reset();
  coff_reset();
  elf_reset();
  outfile_reset();
}

// The map before compression explains a failed link too (a diagnostic,
// shown whatever the outcome); the final map is a product.  A fatal exit
// while writing leaves the file to the output unit's clean-up.
void write_map(const char* ext, OutputKind kind) {
  FILE* map = outfile_create_with_ext(model_state.settings.base_name, ext, kind);
  map_write_to(map);
  outfile_close(map);
}

void run_code_compressor() {
  LinkSettings& s = model_state.settings;
  CompressorRegions* regions = compressor_regions();
  if (!regions) return;  // the text or function-literal bounds are not defined
  // The recovery point: a run the compressor abandons costs one error and
  // leaves the image as pass 2 wrote it.
  try {
    uint32_t old_size = compressor_text_size(regions);  // measured before the run
    uint32_t saved = 0;
    TargetMap* result = run_compressor(regions, s.base_name.c_str(), &saved, &rloc_state.code_fills);
    if (saved > 0) {
      uint32_t percent =
          old_size ? static_cast<uint32_t>(uint64_t{saved} * 100 / old_size) : 0;
      std::fprintf(stderr, "%u %s before Code Compression, %u after. %u%% reduction.\n", old_size,
                   "bytes", old_size - saved, percent);
      s.compressed = true;
    }
    if (!result) s.compress = false;
    if (s.compressed) {
      move_text_symbols(regions);
      write_compressed_text(regions);
    }
  } catch (const CompressorAbort&) {
    diag_count_error();
    std::fputs("Code Compressor optimizer not run.\n", stderr);
  }
}

void check_device_size() {
  uint32_t text_end = 0xffff;
  sym_find_value("__text_end", &text_end);
  uint32_t start = area_state.flash_start, end = area_state.flash_end;
  if (text_end > end) {
    link_error("Not enough space in %s. Total of %u bytes needed.", "FLASH", text_end);
    link_exit(1);
  }
  // A range of one address is full as soon as anything is linked; text that
  // ends below the range uses none of it.
  uint32_t percent;
  if (end == start)
    percent = 100;
  else if (text_end <= start)
    percent = 0;
  else
    percent = static_cast<uint32_t>(uint64_t{text_end - start} * 100 / (end - start));
  // Formatted here and written whole: fprintf() to the unbuffered stderr
  // formats into 8 KiB of stack of its own, fresh pages below the deepest
  // frame of the link.
  char line[32];
  std::snprintf(line, sizeof line, "Device %u%% full.\n", percent);
  std::fputs(line, stderr);
}

}  // namespace

// Every unit's reset, in one list: a unit with run state adds its reset here
// and nowhere else.  The writers' resets also close their files.
constexpr struct {
  const char* unit;
  void (*reset)();
} UNIT_RESETS[] = {
    {"lkhex", hex_reset},   {"coff", coff_reset},   {"lkmodel", model_reset},
    {"lkdiag", diag_reset}, {"lklex", lex_reset},   {"lksym", sym_reset},
    {"lkexpr", expr_reset}, {"lkread", reader_reset}, {"lkarea", area_reset},
    {"lkrloc", rloc_reset}, {"lklib", lib_reset},   {"debug", debug_reset},
    {"optimize", compressor_reset}, {"lkfile", file_store_reset},
    {"elfout", elf_reset},
    // Last: the writers above have dropped their files into it.
    {"outfile", outfile_reset},
};

void link_reset_all() {
  for (const auto& entry : UNIT_RESETS) entry.reset();
}

void link_pass(int pass) {
  // Each pass is handed only the records it reads; pass 1 notes pass 2's.
  if (pass == 1) reader_route_letters(record_read_in_pass1, record_read_in_pass2);
  reader_restart(pass);
  while (read_line()) dispatch_record(pass);
}

void link_layout() {
  sym_apply_globals();
  apply_base_definitions();
  allocate_areas();
  area_settle_image_size();
  create_memory_map(model_state.settings.fill_value, area_state.image_size);
  sym_report_undefined(stderr);
}

void link_end_pass2() { relocate_record('E'); }

void link_passes() {
  link_pass(1);
  link_layout();
  link_pass(2);
  link_end_pass2();
}

int lkmain_run(int argc, char** argv) {
  link_reset_all();
  if (argc > 0 && argv[0]) diag_set_invocation(argv[0]);
  LinkSettings& s = model_state.settings;

  // Settings: environment, command line and option files, then the options.
  gather_options(argc, argv);
  check_name_limits();
  s.library_dir = normalise_library_dir(s.library_dir);
  add_startup_files();

  // Pick the library modules the link needs; archives leave the list.
  if (model_state.files) lib_pass(&model_state.files);

  open_outputs();

  // Pass 1: headers, areas, segments, symbols and base directives.
  link_pass(1);
  reader_squeeze_texts();

  // Between the passes: definitions, layout, the image, undefined symbols.
  link_layout();

  // Pass 2: relocate the text records into the image (and the S1 records).
  // The code addresses it meets are kept for the compressor and the report.
  rloc_state.keep_code_fills = s.compress || !s.report_files.empty();
  link_pass(2);
  link_end_pass2();
  // Nothing reads the files' texts after pass 2: the model holds copies of
  // the names.  They are most of a many-module link's memory, and the
  // outputs' buffers now take their place.
  file_store_reset();

  // The layout before compression, for comparison.
  if (s.diag_level > 0 && s.compress) write_map("mp2", OUTPUT_DIAGNOSTIC);

  if (s.compress && diag_state.error_count == 0) run_code_compressor();

  if (diag_state.error_count == 0) check_device_size();

  if (diag_state.error_count > 0) {
    drop_outputs();
    return 1;
  }

  // Outputs: map, ELF (it reads the debug records before the debug file's
  // writer moves them in place), COFF tables, debug file, COFF file, Intel HEX.
  write_map("mp", OUTPUT_PRODUCT);
  // The size and stack report, from the finished image (it too reads the
  // debug records, for the names of static functions).
  report_write(s.report_files, s.base_name, s.ram_end);
  if (s.output_format & FMT_ELF) elf_write();
  if (s.output_format & FMT_COFF) coff_prepare();
  if (s.debug_level != 0) {
    FILE* dbg = outfile_create_with_ext(s.base_name, "dbg", OUTPUT_PRODUCT);
    write_debug_to(dbg);
    outfile_close(dbg);
  }
  if (s.output_format & FMT_COFF) coff_write();
  if (s.output_format & FMT_HEX) write_intel_hex();

  if (diag_state.error_count > 0) {
    drop_outputs();
    return 1;
  }
  commit_outputs();
  return 0;
}

int lkmain_run_guarded(int argc, char** argv, std::string* escaped) {
  try {
    return lkmain_run(argc, argv);
  } catch (const LinkExit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    if (escaped) *escaped = "std::bad_alloc";
    std::fprintf(stderr, "%s: out of memory\n", diag_state.invocation.c_str());
    return 1;
  } catch (const CompressorAbort&) {
    // The driver catches the compressor's abort around its run; one that
    // escapes from elsewhere still ends the link cleanly.
    std::fputs("Code Compressor optimizer not run.\n", stderr);
    return 1;
  } catch (const std::exception& e) {
    // A library failure the link code did not foresee: report it rather than
    // lose the clean-ups to an abort.
    if (escaped) *escaped = e.what();
    std::fprintf(stderr, "%s: %s\n", diag_state.invocation.c_str(), e.what());
    return 1;
  }
}
