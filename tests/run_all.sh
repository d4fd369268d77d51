#!/usr/bin/env bash
# Builds norvel twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite on both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

# Independent references the tests check against: srecord validates HEX and
# S-record files, mspdebug's simulator runs the linked programs, and the LLVM
# binary tools (llvm-readelf, llvm-objdump, llvm-dwarfdump, llvm-symbolizer,
# llvm-objcopy) and gdb read the ELF output.
need=()
command -v srec_info >/dev/null 2>&1 || need+=(srecord)
command -v mspdebug >/dev/null 2>&1 || need+=(mspdebug)
# csmith makes the random C programs of the compressor's differential test.
command -v csmith >/dev/null 2>&1 || need+=(csmith)
[ -f /usr/include/csmith/csmith.h ] || need+=(libcsmith-dev)
command -v llvm-dwarfdump >/dev/null 2>&1 || need+=(llvm)
command -v gdb >/dev/null 2>&1 || need+=(gdb)
# ld.lld links the same objects as the reference the images are compared with.
command -v ld.lld >/dev/null 2>&1 || need+=(lld)
# msp430mcu: the device headers and layouts of the firmware tests.
[ -f /usr/msp430/lib/ldscripts/msp430g2553/memory.x ] || need+=(msp430mcu)
# A real browser renders the size and stack report page (its screenshots go
# to build/artifacts/report/).
command -v chromium >/dev/null 2>&1 || need+=(chromium)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "note: ${need[*]} missing; the tests that need them are skipped" >&2
  fi
fi

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEL_SANITIZE=ON >/dev/null
cmake --build build-san -j"$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san -j"$jobs" --output-on-failure

# Fuzzing: every libFuzzer target of fuzz/ for a bounded time on its seed
# corpus, side by side (fuzz/run.sh skips itself without clang++ and its
# fuzzer runtime).  NORVEL_FUZZ_SECONDS=0 leaves it out.
fuzz_seconds=${NORVEL_FUZZ_SECONDS:-45}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz/run.sh "$fuzz_seconds"
fi
