#!/usr/bin/env bash
# Node-side reads of the authorization server with wrk, in one run: GET
# /channel-authorization?limit=50 with an "edge" session token over 10,000
# channel authorizations between 1,000 ends (log-store stand-in recording
# every access line), beside GET /health_check of the same server; prints
# the ratio of the two rates, and the server's CPU time per request of each
# run (user + system, from /proc), which a busy machine disturbs less than
# the rates. The same list as an end sees it (its own channels, end_uuid
# forced) is measured too.
# Usage: bench/channel_list_http.sh [build dir]   (5 s per run, 2 threads, 16 connections)
set -euo pipefail


. "$(dirname "$0")/gatehouse_bench_lib.sh"

end_id() { printf '%08d-0000-4000-8000-000000000000.end.orvane.local' "$1"; }

# 1,000 ends and 10,000 channel authorizations, each between two of them.
{
  cat "$root/install/schema.sql" "$root/install/seed.sql"
  echo "BEGIN;"
  for i in $(seq 1 1000); do
    printf "INSERT INTO end (uuid, end_name, name_confirmed, created_at, revoked) VALUES ('%s', 'End %04d', 1, '2025-01-01 10:00:00', 0);\n" \
      "$(end_id "$i")" "$i"
  done
  for i in $(seq 1 10000); do
    printf "INSERT INTO channel_authorization (uuid, channel_name, client, user, resource, protocol, destination_port, created_at, valid_from, valid_to, revoked, authorized_by, authorizer_signature) VALUES ('%08d-0000-4000-8000-000000000000.channel-authorization.orvane.local', 'channel %05d', '%s', 'bench.user.orvane.local', '%s', 6, %d, '2025-01-01 10:00:00.123', '2025-01-01 00:00:00', '2030-01-01 00:00:00', %d, 'bench.user.orvane.local', 'signature');\n" \
      "$i" "$i" "$(end_id $(( (i * 7) % 1000 + 1 )))" "$(end_id $(( (i * 13) % 1000 + 1 )))" $((1024 + i % 5000)) $((i % 10 == 0))
  done
  echo "COMMIT;"
} | sqlite3 -bail "$work/orvane-center.db"

start_log_store "$work/log_port" --record /dev/null
start_gatehouse recording "$(cat "$work/log_port")" port
server_pid="${pids[-1]}"

# measured NAME WRK-ARGS...: run, then the server's CPU time per request of that run.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
measured() {
  local before after requests
  before="$(cpu_ticks)"
  run "$@"
  after="$(cpu_ticks)"
  requests="$(awk -v r="$rate" 'BEGIN { printf "%d", r * 5 }')"
  awk -v t=$((after - before)) -v n="$requests" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { if (n > 0) printf "    server CPU per request: %.0f us\n", 1e6 * t / hz / n }'
}

edge_token="$(session_token bench.edge.orvane.local '["edge"]')"
end_token="$(session_token "$(end_id 42)" '["end"]')"
list="http://127.0.0.1:$port/channel-authorization?limit=50"

curl -sf -o /dev/null -H "Authorization: Bearer $edge_token" "$list" || {
  echo "GET /channel-authorization failed"; cat "$work/recording/out.log"; exit 1; }

measured "GET /health_check" "http://127.0.0.1:$port/health_check"
health="$rate"
measured "GET /channel-authorization?limit=50 (edge token, 10,000 authorizations, 1,000 ends)" \
    -H "Authorization: Bearer $edge_token" "$list"
edge_list="$rate"
measured "GET /channel-authorization?limit=50 (end token: its own channels)" -H "Authorization: Bearer $end_token" "$list"

awk -v list="$edge_list" -v health="$health" \
    'BEGIN { printf "== edge list / health_check: %.1f%% (%.0f / %.0f requests per second)\n", 100 * list / health, list, health }'
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
