#!/usr/bin/env bash
# Installs what is missing, builds the quickstart (nothing else) and runs it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" quickstart
exec "${BUILD_DIR:-$ROOT/build}/examples/quickstart" "$@"
