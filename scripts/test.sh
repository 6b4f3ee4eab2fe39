#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test. Arguments
# go to ctest (e.g. --repeat until-fail:5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${ORVANE_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
