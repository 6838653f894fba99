#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, a clang debug build that checks the
# lock annotations and asserts the thread checks, an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build, the fuzz targets for a bounded time, and a smoke run of the benchmark suite that
# checks its outputs. Exits non-zero on the first failure. With CI=true a test that skips itself is a
# failure too, unless it is one of EXPECTED_SKIPS.
# Before the builds the formatting is checked (scripts/check-format.sh); after the normal build clang-tidy
# reads the library (scripts/tidy.sh: all of src/ and tools/ with CI=true, else what changed).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${QZDL_FUZZ_SECONDS:-10}
# Tests that put a test CA into the system store run only where that is wanted (CI sets CI=true).
if [ "${CI:-}" = "true" ]; then export QZDL_TEST_SYSTEM_CA=1; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The sanitizer runtime misreads the size of a dynamic TLS block that lands 16 bytes past a page and its
# exit scan then crashes on a garbage range; the library keeps no owning pointer in TLS, so nothing is
# lost by not scanning it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}

# Tests that report themselves skipped in every run: children that only run when their parent test
# starts them (in a private mount namespace).
EXPECTED_SKIPS=(
  TaskDiskFullChild.PausesWith204
  TaskUnpackDiskFullChild.PausesWith303
)

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

stage() { echo "== $1 (at ${SECONDS}s)"; }

build() {  # build DIR cmake-options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {  # run_ctest DIR ctest-options...
  local dir=$1; shift
  local log
  log=$(mktemp)
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 "$@" 2>&1 | tee "$log"; then
    rm -f "$log"; return 1
  fi
  if grep -q "tests failed out of" "$log"; then
    grep "tests failed out of" "$log" | tail -n 1 | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' >>"$summary"
  fi
  if ! check_skips "$log"; then
    rm -f "$log"; return 1
  fi
  rm -f "$log"
}

check_skips() {  # check_skips CTEST-LOG: with CI=true, fails on a skipped test that is not expected
  [ "${CI:-}" = "true" ] || return 0
  local unexpected
  unexpected=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$1" |
    grep -vxF -f <(printf '%s\n' "${EXPECTED_SKIPS[@]}") || true)
  if [ -n "$unexpected" ]; then
    echo "skipped tests that are not expected with CI=true:"
    echo "$unexpected"
    return 1
  fi
}

stage "clang-format"
scripts/check-format.sh

stage "normal build"
build build/release
run_ctest build/release

stage "clang-tidy"
BUILD_DIR=build/release JOBS="$JOBS" scripts/tidy.sh

stage "clang debug build: lock annotations checked (-Wthread-safety as an error), thread checks asserted"
# A debug build: it compiles fastest and its suite runs the sequence checks that release builds leave out.
CC=clang CXX=clang++ cmake -S . -B build/clang-threads -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/clang-threads -j "$JOBS"
run_ctest build/clang-threads

stage "benchmark smoke run (tiny sizes: checks every output, never a time)"
bench_dir=$(mktemp -d)
BUILD_DIR="$PWD/build/release" BENCH_PREBUILT=1 BENCH_DIR="$bench_dir" scripts/bench.sh --smoke
rm -rf "$bench_dir"

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
build build/asan -DQZDL_SANITIZE=address
run_ctest build/asan

stage "ThreadSanitizer build"
build build/tsan -DQZDL_SANITIZE=thread
run_ctest build/tsan

stage "fuzz targets (${FUZZ_SECONDS}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZDL_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$JOBS" --target qzdl_fuzz_targets
fuzzers=$(find "$PWD/build/fuzz/tests/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
for fuzzer in $fuzzers; do
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  seeds="tests/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  echo "-- $name"
  if ! (cd "$corpus" && "$fuzzer" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 "$corpus" >fuzz.log 2>&1); then
    tail -n 40 "$corpus/fuzz.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  grep -E '^(Done|#[0-9]+.*DONE)' "$corpus/fuzz.log" | tail -n 1 || true
  rm -rf "$corpus"
done

stage "done"
awk '{ failed += $1; total += $2 } END { printf "all: %d passed, %d failed\n", total - failed, failed }' "$summary"
