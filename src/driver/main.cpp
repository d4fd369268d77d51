#include <cstdio>
#include <new>

#include "driver/lkdiag.h"
#include "driver/lkmain.h"

int main(int argc, char** argv) {
  int status;
  try {
    status = lkmain_run(argc, argv);
  } catch (const LinkExit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", diag_state.invocation.c_str());
    status = 1;
  }
  diag_run_cleanups();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
