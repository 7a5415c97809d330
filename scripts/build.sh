#!/usr/bin/env bash
# Configures and builds the targets given as arguments (default: everything). BUILD_DIR (default
# build) and ZELK_SANITIZE=ON|address|thread select the variant; ZELK_PCH=ON|OFF sets the
# precompiled headers, ZELK_UNITY_TESTS=ON|OFF the unity builds of the tests and
# ZELK_UNITY_LIBRARY=ON|OFF those of the libraries (all on by default), ZELK_LINE_TABLES=ON
# writes line tables only instead of full debug information.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
CXX_COMPILER="${CXX:-clang++-14}"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
  -DZELK_SANITIZE="${ZELK_SANITIZE:-OFF}" ${ZELK_PCH:+-DZELK_PCH="$ZELK_PCH"} \
  ${ZELK_UNITY_TESTS:+-DZELK_UNITY_TESTS="$ZELK_UNITY_TESTS"} \
  ${ZELK_UNITY_LIBRARY:+-DZELK_UNITY_LIBRARY="$ZELK_UNITY_LIBRARY"} \
  ${ZELK_LINE_TABLES:+-DZELK_LINE_TABLES="$ZELK_LINE_TABLES"}
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$BUILD_DIR" "${targets[@]}" -- ${NINJA_FLAGS:-}
