#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers into
# build-sanitize/ (or $ORVANE_SANITIZE_DIR) and runs every test there.
# Arguments go to ctest (e.g. --repeat until-fail:5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_SANITIZE_DIR:-$root/build-sanitize}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
# The page's own browser tests exercise the WebAssembly module, which these
# flags do not touch; only the one that drives the sanitized local server runs.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -E '^browser_(shell|panels|ui_layer|translations|screens)$' "$@"
