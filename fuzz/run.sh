#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for a bounded time on top of
# its seed corpus.  A crash, a sanitizer report, a hang of more than five
# seconds or a violated check of the harness (fuzz_support.h) fails the run.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# Targets: object archive options compress elf (all by default), run side by
# side.  New inputs that reach new code are kept under the build directory
# (not in fuzz/corpus); a failing input is saved there as <target>-crash-*,
# and is reproduced with: build-libfuzzer/<target>_fuzz <file>.
# Without clang++ or its fuzzer runtime the script says so and exits 0.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(object archive options compress elf)
build=${NORVEL_FUZZ_BUILD:-$root/build-libfuzzer}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found; fuzzing skipped"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: clang++ has no libFuzzer runtime; fuzzing skipped"
  exit 0
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" >/dev/null || { echo "fuzz: build failed"; exit 1; }

work=$build/run
mkdir -p "$work/tmp" "$work/previous"
# Failing inputs of earlier runs move aside, so that what lies in $work is
# this run's.
for f in "$work"/*-crash-* "$work"/*-leak-* "$work"/*-timeout-* "$work"/*-oom-* "$work"/*-slow-unit-*; do
  [ -e "$f" ] && mv "$f" "$work/previous/"
done
export TMPDIR=$work/tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# A fixed seed by default, so that a run explores the same inputs wherever it
# runs and a failure reproduces; NORVEL_FUZZ_SEED=0 lets libFuzzer pick one.
seed=${NORVEL_FUZZ_SEED:-1}

declare -A pids
for t in "${targets[@]}"; do
  [ -x "$build/${t}_fuzz" ] || { echo "fuzz: no target $t"; exit 1; }
  mkdir -p "$work/$t-corpus"
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  "$build/${t}_fuzz" -max_total_time="$seconds" -seed="$seed" -timeout=5 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t-" "${dict[@]}" \
    "$work/$t-corpus" "$root/fuzz/corpus/$t" >"$work/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -1)
    echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, $cov, no failure"
  else
    failed=1
    echo "fuzz: $t FAILED (log: $work/$t.log)"
    grep -E '^==norvel-fuzz==|ERROR: |SUMMARY: |Test unit written' -A2 "$work/$t.log" | head -20
  fi
done
rm -rf "$work/tmp"
exit $failed
