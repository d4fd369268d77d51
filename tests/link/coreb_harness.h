// In-process drivers for the reader, layout, relocation and writer tests:
// feed record lines straight to the dispatcher, or run the whole link
// sequence over files, capturing the standard error stream and the exit.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "driver/lkroute.h"
#include "input/lklex.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkexpr.h"
#include "link/lkrloc.h"
#include "model/lksym.h"
#include "output/lkhex.h"
#include "testutil.h"

struct Outcome {
  int status = 0;   // 0, or the status of a fatal exit
  bool exited = false;
  std::string err;  // standard error stream
};

// Runs `body` with the standard error stream captured; a fatal exit ends it.
inline Outcome capture(const std::function<void()>& body) {
  Outcome o;
  std::fflush(stderr);
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const LinkExit& e) {
    o.exited = true;
    o.status = e.status;
  }
  std::fflush(stderr);
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// Hands each line to the dispatcher of the given pass.
inline void feed(int pass, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    lex_set_text(line.c_str());
    dispatch_record(pass);
  }
}

// The layout step between the passes, as the driver runs it.
inline void layout_and_image() { link_layout(); }

// Both passes over lines given in memory, without files.
inline void link_lines(const std::vector<std::string>& lines) {
  reader_restart(1);
  feed(1, lines);
  layout_and_image();
  reader_restart(2);
  feed(2, lines);
  link_end_pass2();
}

struct LinkOptions {
  std::vector<std::string> base_defs;  // -b texts
  std::vector<std::string> global_defs;  // -d texts
  unsigned format = FMT_HEX;
  bool compress = false;
  bool fill_all = false;
  uint32_t fill = 0xff;
};

struct LinkResult {
  Outcome outcome;
  std::string records;  // the .hex or .s19 text
};

// The driver's link sequence over files of a scratch folder, in-process.
inline LinkResult link_files(const ScratchDir& dir, const std::vector<std::string>& names,
                             const LinkOptions& opt = {}) {
  link_reset_all();
  LinkResult r;
  std::string out_name = dir.file("out.records");
  r.outcome = capture([&] {
    model_state.settings.output_format = opt.format;
    model_state.settings.compress = opt.compress;
    model_state.settings.fill_all = opt.fill_all;
    model_state.settings.fill_value = opt.fill;
    InputFile** tail = &model_state.files;
    for (const std::string& n : names) {
      InputFile* f = new_record<InputFile>();
      f->name = dir.file(n);
      *tail = f;
      tail = &f->next;
    }
    for (const std::string& b : opt.base_defs) define_base(b.c_str(), false);
    for (const std::string& d : opt.global_defs) sym_add_global_def(d.c_str());
    hex_state.record_out = std::fopen(out_name.c_str(), "w");
    link_passes();
    if (diag_state.error_count == 0 && (opt.format & FMT_HEX)) write_intel_hex();
  });
  if (hex_state.record_out) std::fclose(hex_state.record_out);
  hex_state.record_out = nullptr;
  r.records = read_file(out_name);
  return r;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}
