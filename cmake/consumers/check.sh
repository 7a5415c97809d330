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
# The public surface stays small: the installed headers are the public API and nothing else.
headers="$(find "$OUT/prefix/include" -name '*.hpp' | wc -l)"
echo "$headers installed headers"
if ((headers > 20)); then
  find "$OUT/prefix/include" -name '*.hpp' | sort
  echo "more than 20 installed headers"
  exit 1
fi
if grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$OUT/prefix/include"; then
  echo "an installed header includes an internal one"
  exit 1
fi

# A compiler the library cannot work with (GCC before 13) is refused by the package
# configuration with the library's own message, and by the headers with an #error.
if command -v g++ >/dev/null && (($(g++ -dumpversion | cut -d. -f1) < 13)); then
  echo "== refusal of $(g++ --version | head -1)"
  refused() {  # <what> <expected text> <command>...: the command must fail saying the text
    local what="$1" text="$2" output
    shift 2
    if output="$("$@" 2>&1)"; then
      echo "$what accepted GCC $(g++ -dumpversion)"
      return 1
    fi
    grep -qF "$text" <<<"$output" || { echo "$output"; echo "$what refused GCC without: $text"; return 1; }
  }
  refused "find_package(zelk_memory)" "miscompiles coroutines (temporaries inside co_await" \
    cmake -S "$HERE/package" -B "$OUT/old_gcc" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_PREFIX_PATH="$OUT/prefix"
  refused "The headers" "zelk_memory needs GCC 13 or newer" \
    g++ -std=c++20 -fsyntax-only -DDEBUG -DERROR -I"$HERE/include" -I"$OUT/prefix/include" "$HERE/app.cpp"
fi

echo "== find_package consumer"
cmake -S "$HERE/package" -B "$OUT/package" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
  -DCMAKE_PREFIX_PATH="$OUT/prefix"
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
  -DCMAKE_BUILD_TYPE= -DBUILD_SHARED_LIBS=ON
cmake --build "$OUT/subdirectory" -- ${NINJA_FLAGS:-}
"$OUT/subdirectory/consumer_app"
