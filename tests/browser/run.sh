#!/usr/bin/env bash
# Runs the browser tests against the page, loader and module that the build
# wrote to <build dir>/src/core/Lumenpane/site.
#   run.sh <build dir> prepare       install the npm packages
#   run.sh <build dir> <test file>   run one test file (prepare ran before)
#   run.sh <build dir> bench.js      the load benchmark (prepare ran before)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build dir> prepare|<test file>}" && pwd)
work="$build/browser"
export NODE_PATH="$work/npm/node_modules"
export LUMENPANE_NODE_MODULES="$work/npm/node_modules"
export LUMENPANE_SITE="$build/src/core/Lumenpane/site"
export LUMENPANE_ARTIFACTS="$build/browser-artifacts"
if [ "${2:?}" = prepare ]; then
  mkdir -p "$work/npm"
  if [ ! -d "$work/npm/node_modules" ] || ! cmp -s "$here/package-lock.json" "$work/npm/package-lock.json"; then
    rm -rf "$work/npm/node_modules"
    cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
    (cd "$work/npm" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  [ -f "$LUMENPANE_SITE/index.html" ] || { echo "no built page in $LUMENPANE_SITE" >&2; exit 1; }
  exit 0
fi
[[ "$2" == *.test.js ]] || exec node "$here/$2"
exec node --test --test-concurrency=1 "$here/$2"
