#!/usr/bin/env bash
# Consumes the library as users do: installs the build directory's libraries to a prefix, then
# builds a find_package consumer, a pkg-config consumer and an add_subdirectory consumer (shared
# libraries), and runs each one's program. Usage: check.sh [build directory] (default build).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD_DIR="$(cd "${1:-$ROOT/build}" && pwd)"
OUT="$BUILD_DIR/consumers"
CXX_COMPILER="${CXX:-clang++-14}"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
rm -rf "$OUT"
mkdir -p "$OUT"

echo "== install"
cmake --install "$BUILD_DIR" --prefix "$OUT/prefix" >/dev/null

echo "== find_package consumer"
cmake -S "$HERE/package" -B "$OUT/package" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
  -DCMAKE_PREFIX_PATH="$OUT/prefix" >/dev/null
cmake --build "$OUT/package" -- ${NINJA_FLAGS:-}
"$OUT/package/consumer_app"

echo "== pkg-config consumer"
flags="$(PKG_CONFIG_PATH="$OUT/prefix/lib/pkgconfig" pkg-config --cflags --libs zelk_memory)"
# shellcheck disable=SC2086  # the flags are words
"$CXX_COMPILER" -std=c++20 -DDEBUG -DERROR -I"$HERE/include" "$HERE/app.cpp" "$HERE/plugin.cpp" \
  $flags -o "$OUT/pkg_config_app"
"$OUT/pkg_config_app"

# This one compiles the library again: no optimisation and no debug information keep it short.
echo "== add_subdirectory consumer (shared libraries)"
cmake -S "$HERE/subdirectory" -B "$OUT/subdirectory" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
  -DCMAKE_BUILD_TYPE= -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build "$OUT/subdirectory" -- ${NINJA_FLAGS:-}
"$OUT/subdirectory/consumer_app"
