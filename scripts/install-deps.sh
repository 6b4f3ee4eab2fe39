#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libyaml-cpp-dev libssl-dev openssl
  libcurl4-openssl-dev libzstd-dev zstd zlib1g-dev libbrotli-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev wrk curl python3 procps
  emscripten node-acorn chromium fonts-noto-cjk
  libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick
)
# Node.js with npm (the browser tests need Node 20 or later): taken from the
# distribution only where none is installed.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# One query for all of them (it fails for a package it has never heard of);
# apt runs only when one is missing.
installed=" $({ dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '$1 == "installed" { printf "%s ", $2 }')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
