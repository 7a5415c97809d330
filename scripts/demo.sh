#!/usr/bin/env bash
# Installs what is missing, builds the three demos (nothing else) and runs them: the quickstart
# (a Mem0 server over HTTP), the in-process road (the engine inside the process) and the knowledge
# graph beside it (memories and facts side by side).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" quickstart in_process knowledge_graph
"${BUILD_DIR:-$ROOT/build}/examples/quickstart" "$@"
echo
"${BUILD_DIR:-$ROOT/build}/examples/in_process"
echo
exec "${BUILD_DIR:-$ROOT/build}/examples/knowledge_graph"
