#!/usr/bin/env bash
# Installs what is needed, builds everything, prepares the local installation
# under local/ (or $ORVANE_LOCAL) and shows where it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/prepare-local.sh"

local_dir=${ORVANE_LOCAL:-$root/local}
local_dir=$(cd "$local_dir" && pwd)
home="$local_dir/Orvane Center"
echo
echo "Installation:       $home"
echo "Configuration file: $home/orvane-center.yaml"
echo "Programs:           ${ORVANE_BUILD_DIR:-$root/build}"

# START THE CENTRE HERE: run the supervisor in console mode from the build
# directory against this installation, e.g.
#   ProgramData="$local_dir" "$build/orvane_center_service" --console --config "$home/orvane-center.yaml"
# (left out until the supervisor and its child programs are in place).
