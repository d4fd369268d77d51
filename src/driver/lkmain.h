// The link driver: settings, the list of files to link and the link sequence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/options.h"
#include "model/lkmodel.h"


// Resets every unit's run state; the entry point and tests start here.
void link_reset_all();

// The phases of the link sequence, for lkmain_run and for the tests and
// benchmarks that run parts of it.
//
// One pass over every file of model_state.files, each record routed.
void link_pass(int pass);
// Between the passes: -d definitions, base definitions, the layout of the
// areas, the image of target memory and the undefined-symbol report.
void link_layout();
// The end of pass 2.
void link_end_pass2();
// Pass 1, the layout, pass 2.
void link_passes();

// The whole run on an argument vector (argv[0] is the invocation name).
// Returns the exit status; fatal exits arrive as LinkExit.
int lkmain_run(int argc, char** argv);
// lkmain_run with every way out turned into a status, as the program entry
// and the fuzz drivers need it: a fatal exit gives its status, an escaped
// compressor abort or library exception a message and 1.  A library
// exception's text also goes to *escaped when given (the fuzz drivers treat
// it as a fault).
int lkmain_run_guarded(int argc, char** argv, std::string* escaped = nullptr);
