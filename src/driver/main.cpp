// The program entry: the run, then the clean-ups whatever its outcome.
#include <cstdio>

#include "base/lkdiag.h"
#include "driver/lkmain.h"

int main(int argc, char** argv) {
  diag_install_signal_cleanup();
  int status = lkmain_run_guarded(argc, argv);
  diag_run_cleanups();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
