#!/usr/bin/env bash
# Builds the Lumenpane loader and module with Debian's em++ into <out dir>
# (Lumenpane.js, Lumenpane.wasm), with the flags of the asset build, for the
# browser tests to serve until the utility's own asset table serves them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src/core/Lumenpane" && pwd)
out=${1:?usage: build-module.sh <out dir>}
mkdir -p "$out/include"
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
export NODE_PATH=/usr/share/nodejs
libs=()
for js in "$src"/*.js; do libs+=(--js-library "$js"); done
objs=()
for cpp in "$src"/*.cpp; do
  obj="$out/$(basename "$cpp" .cpp).o"
  if [ ! -f "$obj" ] || [ "$cpp" -nt "$obj" ] || [ -n "$(find "$src" -name '*.h' -newer "$obj" -print -quit)" ]; then
    em++ -std=c++2b -Os -Wall -Wextra -isystem "$out/include" -c "$cpp" -o "$obj" &
  fi
  objs+=("$obj")
done
wait
em++ -Os -lembind "${libs[@]}" -sMODULARIZE=1 -sEXPORT_ES6=1 -sENVIRONMENT=web -sFILESYSTEM=0 \
  -sALLOW_MEMORY_GROWTH=1 "${objs[@]}" -o "$out/Lumenpane.js"
