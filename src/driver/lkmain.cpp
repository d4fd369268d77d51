// STUB: the link driver is being written.
#include "driver/lkmain.h"

#include <cstdio>

#include "compress/optimize.h"
#include "driver/lkdiag.h"
#include "input/lklex.h"
#include "input/lklib.h"
#include "input/lkread.h"
#include "link/lkarea.h"
#include "link/lkrloc.h"
#include "link/lksym.h"
#include "output/coff.h"
#include "output/debug.h"

MainState main_state;

void link_reset_all() {
  main_state = MainState{};
  diag_reset();
  lex_reset();
  sym_reset();
  reader_reset();
  area_reset();
  rloc_reset();
  lib_reset();
  debug_reset();
  coff_reset();
  compressor_reset();
}

void print_usage() { link_exit(1); }

int lkmain_run(int, char**) { return 0; }
