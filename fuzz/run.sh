#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each for a fixed number of runs on its
# committed seed corpus. New inputs go to a scratch directory, never into the corpus; a finding
# stops the script with the fuzzer's report and its reproducer file.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS="${FUZZ_RUNS:-20000}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" \
  -DZELK_FUZZ=ON -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_EXAMPLES=OFF
cmake --build "$BUILD_DIR" --target zelk_fuzz -- ${NINJA_FLAGS:-}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for corpus in "$ROOT"/fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  mkdir -p "$scratch/$name"
  echo "fuzz_$name: $RUNS runs"
  (cd "$scratch" && "$BUILD_DIR/fuzz/fuzz_$name" -runs="$RUNS" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD_DIR/fuzz/" "$scratch/$name" "$corpus" 2>"$scratch/$name.log") || {
    cat "$scratch/$name.log"
    exit 1
  }
done
echo "fuzzing: no findings"
