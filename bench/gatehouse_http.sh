#!/usr/bin/env bash
# Whole-server figures of the authorization server with wrk, in one run:
#  1. GET /health_check;
#  2. GET /user?limit=50 on a register of 10,000 users (valid session token,
#     log-store stand-in recording every access line), and the trust list;
#  3. the same list against a log store that accepts connections and never
#     answers: 1,000 list requests kept waiting while /health_check is measured
#     beside them (its rate and p99), with the number of posts held open.
# Usage: bench/gatehouse_http.sh [build dir]   (5 s per run, 2 threads, 16 connections)
set -euo pipefail

# 1,000 waiting requests hold a client socket, a server socket and a post each.
ulimit -n "$(ulimit -Hn)"

. "$(dirname "$0")/gatehouse_bench_lib.sh"

# Register with 10,000 users.
{
  cat "$root/install/schema.sql" "$root/install/seed.sql"
  echo "BEGIN;"
  for i in $(seq 1 10000); do
    printf "INSERT INTO user (uuid, login_id, user_name, password_hash, created_at, valid_from, valid_to, revoked) VALUES ('%08d-0000-4000-8000-000000000000.user.orvane.local', 'user%05d', 'User %05d', 'hash', '2025-01-01 10:00:00.123', '2025-01-01 00:00:00', '2030-01-01 00:00:00', %d);\n" \
      "$i" "$i" "$i" $((i % 10 == 0))
  done
  echo "COMMIT;"
} | sqlite3 -bail "$work/orvane-center.db"

start_log_store "$work/log_port" --record /dev/null
start_log_store "$work/silent_port" --silent
log_port="$(cat "$work/log_port")"
silent_port="$(cat "$work/silent_port")"
start_gatehouse recording "$log_port" port
start_gatehouse silent "$silent_port" silent_server

token="$(session_token bench.user.orvane.local '["console-access","user-operation"]')"

curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/user?limit=50" || {
  echo "GET /user failed"; cat "$work/recording/out.log"; exit 1; }

run "GET /health_check" "http://127.0.0.1:$port/health_check"
run "GET /user?limit=50 (log store recording)" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/user?limit=50"
run "GET /internal/client-cert-trust" "http://127.0.0.1:$port/internal/client-cert-trust"

# 1,000 list requests waiting on the silent log store; /health_check measured meanwhile.
echo "== GET /health_check while 1,000 GET /user?limit=50 wait on a silent log store"
wrk -t4 -c1000 -d14s --timeout 30s -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$silent_server/user?limit=50" >"$work/waiting.txt" 2>&1 &
waiting=$!
pids+=("$waiting")
sleep 3
held="$(ss -Htn state established "( dport = :$silent_port )" | wc -l)"
echo "posts held open by the silent log store: $held"
wrk -t1 -c4 -d5s --timeout 10s --latency "http://127.0.0.1:$silent_server/health_check" \
    | grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors|requests in"
wait "$waiting" || true
echo "-- the waiting list requests:"
grep -E "requests in|Requests/sec|Socket errors|Non-2xx" "$work/waiting.txt" || true
