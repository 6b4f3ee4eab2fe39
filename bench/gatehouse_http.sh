#!/usr/bin/env bash
# Whole-server throughput of the authorization server with wrk: GET /user?limit=50
# on a register of 10,000 users (valid session token, log-store stand-in
# recording every access line), beside /health_check and the trust list.
# Usage: bench/gatehouse_http.sh [build dir]   (5 s per run, 2 threads, 16 connections)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
cp "$root/tests/fixtures/session_signing_cert.pem" "$work/server_cert.pem"

"$build/fakes/fake_log_store" --port-file "$work/log_port" --record /dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/log_port" ]] && break; sleep 0.05; done
log_port="$(cat "$work/log_port")"
port="$(free_port)"
sed -e "s|@HOME@|$work|" -e "s|LogStoragePortNumber: 7280|LogStoragePortNumber: $log_port|" \
    -e "s|GatehousePortNumber: 8081|GatehousePortNumber: $port|" "$root/install/orvane-center.yaml.in" >"$work/orvane-center.yaml"
(cd "$work" && exec "$build/src/core/Gatehouse/Gatehouse" --config "$work/orvane-center.yaml" >"$work/out.log" 2>&1) &
pids+=($!)
for _ in $(seq 200); do grep -q "Running Gatehouse" "$work/out.log" 2>/dev/null && break; sleep 0.05; done

# An RS256 session token signed by the test key whose certificate the server reads.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now="$(date +%s)"
header="$(printf '%s' '{"alg":"RS256","typ":"JWT"}' | b64url)"
payload="$(printf '{"sub":"bench.user.orvane.local","aud":["orvane"],"roles":["console-access","user-operation"],"exp":%d,"iat":%d}' $((now + 3600)) "$now" | b64url)"
signature="$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha256 -sign "$root/tests/fixtures/session_signing_key.pem" | b64url)"
token="$header.$payload.$signature"

curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/user?limit=50" || {
  echo "GET /user failed"; cat "$work/out.log"; exit 1; }

run() {
  local name="$1"; shift
  echo "== $name"
  wrk -t2 -c16 -d5s --latency "$@" | grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors"
}
run "GET /user?limit=50" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/user?limit=50"
run "GET /health_check" "http://127.0.0.1:$port/health_check"
run "GET /internal/client-cert-trust" "http://127.0.0.1:$port/internal/client-cert-trust"
