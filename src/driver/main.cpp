// The program entry: the run, then the clean-ups whatever its outcome.
#include <cstdio>
#include <cstdlib>

#include "base/lkdiag.h"
#include "driver/lkmain.h"

int main(int argc, char** argv) {
  diag_prepare_standard_streams();
  diag_install_signal_cleanup();
  int status = lkmain_run_guarded(argc, argv);
  diag_run_cleanups();
  // Every stream still open is flushed as exit() would, but the records of
  // the link are not freed one by one: that would only cost time (a tenth
  // of a large link), since the system takes the whole address space back
  // at once.  Tests and fuzz drivers, which run many links in one process,
  // free them with link_reset_all().
  std::fflush(nullptr);
  std::_Exit(status);
}
