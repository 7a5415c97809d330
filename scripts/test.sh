#!/usr/bin/env bash
# Installs what is missing, builds, runs every test and prints one "N passed, M failed" line.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh" || exit 1
"$ROOT/scripts/build.sh" || exit 1
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cd "$BUILD_DIR" || exit 1
LOG="$(mktemp)"
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@" 2>&1 | tee "$LOG"
rc=${PIPESTATUS[0]}
summary="$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$LOG" | tail -1)"
rm -f "$LOG"
if [[ -z "$summary" ]]; then
  echo "0 passed, 1 failed"
  exit 1
fi
failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")"
total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")"
echo "$((total - failed)) passed, $failed failed"
[[ $rc -eq 0 && $failed -eq 0 ]]
