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
build=${ORVANE_BUILD_DIR:-$root/build}
echo
echo "Installation:       $home"
echo "Configuration file: $home/orvane-center.yaml"
echo "Programs:           $build"

# The program directory: the supervisor starts its children from its own
# directory. The log store, the authentication server and the reverse proxy are
# not part of this project; small stand-ins built with the tests play them.
bin="$local_dir/bin"
mkdir -p "$bin"
install -m 0755 "$build/service/orvane_center_service" "$bin/orvane_center_service"
install -m 0755 "$build/src/core/Gatehouse/Gatehouse" "$bin/Gatehouse"
install -m 0755 "$build/fakes/fake_child" "$bin/Passkeep"
install -m 0755 "$build/fakes/fake_child" "$bin/Waypost"
install -m 0755 "$build/fakes/fake_log_store" "$bin/fake_log_store"
# The log store is started as "quickwit run" with QW_CONFIG naming its rendered
# configuration; the stand-in listens on the port written there.
cat > "$bin/quickwit" <<'SCRIPT'
#!/bin/sh
here=$(dirname "$0")
port=$(sed -n 's/^ *listen_port: *\([0-9][0-9]*\).*/\1/p' "$QW_CONFIG" | head -n 1)
exec "$here/fake_log_store" --port "${port:-7280}" --record "$(dirname "$QW_CONFIG")/logs/ingest.ndjson"
SCRIPT
chmod 0755 "$bin/quickwit"

install -m 0755 "$build/src/utility/orvane_center_utility" "$bin/orvane_center_utility"

cd "$home"
export ProgramData="$local_dir"

# The management utility's local server, on a free loopback port. It generates
# its session token and prints the page address that carries it; it ends by
# itself once this script's process (the supervisor below, same id) is gone.
# Its output holds the token: readable by us alone.
utility_log="$local_dir/utility-serve.log"
rm -f "$utility_log"
(umask 077 && : >"$utility_log")
TEMP="$local_dir" "$bin/orvane_center_utility" --config "$home/orvane-center.yaml" \
  serve --port 0 --parent-pid $$ >"$utility_log" 2>&1 &
for _ in $(seq 100); do
  grep -q '^Open ' "$utility_log" 2>/dev/null && break
  kill -0 $! 2>/dev/null || break
  sleep 0.1
done
echo "Management utility (log: $utility_log); open its page in a browser at"
sed -n 's/^Open /  /p' "$utility_log"
echo
echo "Starting the centre (Ctrl+C stops it); the authorization server answers on"
echo "  curl http://127.0.0.1:$(sed -n 's/^ *GatehousePortNumber: *\([0-9]*\).*/\1/p' "$home/orvane-center.yaml")/health_check"
echo
exec "$bin/orvane_center_service" --console --config "$home/orvane-center.yaml"
