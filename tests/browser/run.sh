#!/usr/bin/env bash
# Runs the browser tests against the page built from src/core/Lumenpane.
#   run.sh <build dir> prepare       install the npm packages, build the module
#   run.sh <build dir> <test file>   run one test file (prepare ran before)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build dir> prepare|<test file>}" && pwd)
work="$build/browser"
export NODE_PATH="$work/npm/node_modules"
export LUMENPANE_NODE_MODULES="$work/npm/node_modules"
export LUMENPANE_SITE="$work/site"
export LUMENPANE_ARTIFACTS="$build/browser-artifacts"
if [ "${2:?}" = prepare ]; then
  mkdir -p "$work/npm"
  if [ ! -d "$work/npm/node_modules" ] || ! cmp -s "$here/package-lock.json" "$work/npm/package-lock.json"; then
    rm -rf "$work/npm/node_modules"
    cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
    (cd "$work/npm" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  "$here/build-module.sh" "$work/site"
  cp "$here"/dev-page/* "$work/site/"
  exit 0
fi
exec node --test --test-concurrency=1 "$here/$2"
