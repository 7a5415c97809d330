#!/usr/bin/env bash
# Installs what is missing, builds the two demos (nothing else) and runs them: the quickstart
# (a Mem0 server over HTTP) and the in-process road (the engine inside the process).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" quickstart in_process
"${BUILD_DIR:-$ROOT/build}/examples/quickstart" "$@"
echo
exec "${BUILD_DIR:-$ROOT/build}/examples/in_process"
