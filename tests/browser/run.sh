#!/usr/bin/env bash
# Runs the browser tests against the page, loader and module that the build
# wrote to <build dir>/src/core/Lumenpane/site.
#   run.sh <build dir> prepare       install the npm packages
#   run.sh <build dir> <test file>   run one test file (prepare ran before)
#   run.sh <build dir> bench.js      the load benchmark (prepare ran before)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build dir> prepare|<test file>}" && pwd)
# The npm packages are installed once per lock file content, in a folder that
# every build directory of this machine shares (a build's own folder when
# ORVANE_NPM_CACHE is empty).
lock_hash=$(sha256sum "$here/package-lock.json" | cut -c1-16)
cache=${ORVANE_NPM_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/orvane-center/browser-npm}
npm_dir=${cache:-$build/browser}/$lock_hash
export NODE_PATH="$npm_dir/node_modules"
export LUMENPANE_NODE_MODULES="$npm_dir/node_modules"
export LUMENPANE_SITE="$build/src/core/Lumenpane/site"
export LUMENPANE_ARTIFACTS="$build/browser-artifacts"
if [ "${2:?}" = prepare ]; then
  if [ ! -d "$npm_dir/node_modules" ]; then
    # Installed aside and renamed into place, so a concurrent or interrupted
    # run never leaves a half-filled folder behind.
    mkdir -p "$(dirname "$npm_dir")"
    tmp=$(mktemp -d "$npm_dir.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    cp "$here/package.json" "$here/package-lock.json" "$tmp/"
    (cd "$tmp" && npm ci --no-audit --no-fund --loglevel=error)
    mv -T "$tmp" "$npm_dir" 2>/dev/null || [ -d "$npm_dir/node_modules" ]
  fi
  [ -f "$LUMENPANE_SITE/index.html" ] || { echo "no built page in $LUMENPANE_SITE" >&2; exit 1; }
  exit 0
fi
[[ "$2" == *.test.js ]] || exec node "$here/$2"
exec node --test --test-concurrency=1 "$here/$2"
