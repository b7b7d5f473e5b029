#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: host tests,
# checks of the image file, fuzz runs, benchmarks and boot scenarios.
#   scripts/test.sh            (build directory: build/, or $BUILD_DIR)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh" "$build/deps"
cmake -S "$top" -B "$build" -G Ninja -DZSTD_SOURCE_DIR="$build/deps/zstd" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j 8 --output-on-failure --timeout 900
