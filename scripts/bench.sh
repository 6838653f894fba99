#!/usr/bin/env bash
# Builds and runs the benchmarks (Release). Usage: scripts/bench.sh [hdiff_bench options...]
# BUILD_DIR overrides the build folder (default build/bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZDL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hdiff_bench
"$build/bench/hdiff_bench" "$@"
