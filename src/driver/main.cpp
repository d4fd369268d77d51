#include <cstdio>
#include <exception>
#include <new>

#include "compress/optimize.h"
#include "base/lkdiag.h"
#include "driver/lkmain.h"

int main(int argc, char** argv) {
  int status;
  diag_install_signal_cleanup();
  try {
    status = lkmain_run(argc, argv);
  } catch (const LinkExit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", diag_state.invocation.c_str());
    status = 1;
  } catch (const CompressorAbort&) {
    // The driver catches the compressor's abort around its run; one that
    // escapes from elsewhere still ends the link cleanly.
    std::fputs("Code Compressor optimizer not run.\n", stderr);
    status = 1;
  } catch (const std::exception& e) {
    // A library failure the link code did not foresee: report it rather than
    // lose the clean-ups to an abort.
    std::fprintf(stderr, "%s: %s\n", diag_state.invocation.c_str(), e.what());
    status = 1;
  }
  diag_run_cleanups();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
