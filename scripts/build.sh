#!/usr/bin/env bash
# Configures and builds into build/ (or $ORVANE_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja ${ORVANE_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"
