#!/usr/bin/env bash
# End registration and client-certificate figures of the authorization server
# with wrk, each beside its floor measured in the same run:
#  1. GET /registration/end/{id} presenting the end's issued certificate
#     (header X-Client-Certificate), beside the raw X509_verify rate of the
#     same P-256 certificate and authority (client_cert_bench, one thread);
#  2. POST /registration/end with the bootstrap certificate and the enrollment
#     code, beside the durable SQLite commit rate of the same database file
#     (one transaction per registration's rows: an end row and a certificate
#     row, committed with the server's own settings).
# Prints both ratios, and beside the registrations the machine's load, the
# server's CPU time per registration and the rows it stored per second. The
# log-store stand-in records every access line.
# Usage: bench/end_registration.sh [build dir]   (5 s per run, 2 threads, 16 connections)
set -euo pipefail

. "$(dirname "$0")/gatehouse_bench_lib.sh"

sql() { sqlite3 -cmd ".timeout 5000" "$work/orvane-center.db" "$1"; }
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[k]
print(v, end="")' "$@"; }

cat "$root/install/schema.sql" "$root/install/seed.sql" | sqlite3 -bail "$work/orvane-center.db"
start_log_store "$work/log_port" --record /dev/null
start_gatehouse reg "$(cat "$work/log_port")" port
base="http://127.0.0.1:$port"

# The enrollment code the server wrote into the configuration file, and the
# end bootstrap certificate from the published trust list (the last of the two).
code="$(python3 -c 'import re,sys; print(re.search(r"Code: *[\x22\x27]?([A-Za-z0-9]{32})", open(sys.argv[1]).read()).group(1))' \
    "$work/reg/orvane-center.yaml")"
bootstrap="$(curl -sf "$base/internal/client-cert-trust" | json_field pinned_certificates | tail -c 492)"
bootstrap_header="$(printf '%s' "$bootstrap" | base64 -w0)"

# One end to read with its own certificate.
curl -sf -H "Content-Type: application/json" -H "X-Client-Certificate: $bootstrap_header" \
    -H "X-Protection-Code: $code" -d '{"end_name":"bench-reader"}' "$base/registration/end" >"$work/end.json" || {
  echo "POST /registration/end failed"; cat "$work/reg/out.log"; exit 1; }
id="$(json_field end uuid <"$work/end.json")"
certificate_header="$(json_field certificate <"$work/end.json" | base64 -w0)"
curl -sf -o /dev/null -H "X-Client-Certificate: $certificate_header" "$base/registration/end/$id" || {
  echo "GET /registration/end/{id} failed"; exit 1; }

rate() { grep -E "^Requests/sec" | awk '{print $2}'; }
run() {
  local name="$1"; shift
  echo "== $name" >&2
  wrk -t2 -c16 -d5s --latency "$@" | tee "$work/wrk.txt" | grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors" >&2
  rate <"$work/wrk.txt"
}

# 1. Client-certificate checks over HTTP beside the raw signature check.
checks="$(run "GET /registration/end/{id} with the issued certificate" -H "X-Client-Certificate: $certificate_header" \
    "$base/registration/end/$id")"
echo "== raw X509_verify, P-256, one thread (client_cert_bench)"
"$build/bench/client_cert_bench" --benchmark_filter='BM_RawX509VerifyP256/real_time/threads:1$' \
    --benchmark_format=json --benchmark_min_time=2 >"$work/raw.json" 2>/dev/null
raw="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"])' "$work/raw.json")"
printf "Verifications/sec: %.0f\n" "$raw"

# 2. Registrations beside durable commits of the same file.
cat >"$work/register.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"end_name":"bench-end","description":"registered by wrk"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Client-Certificate"] = "$bootstrap_header"
wrk.headers["X-Protection-Code"] = "$code"
EOF
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
server_pid="${pids[1]}"
echo "load before the registrations: $(cut -d' ' -f1-3 /proc/loadavg)"
before="$(sql "SELECT count(*) FROM end")"
ticks_before="$(cpu_ticks "$server_pid")"
registrations="$(run "POST /registration/end (bootstrap certificate and code)" -s "$work/register.lua" "$base/registration/end")"
ticks_after="$(cpu_ticks "$server_pid")"
requests="$(awk '/requests in/ {print $1}' "$work/wrk.txt")"
# Requests that wrk gave up on may still be running: wait until the count stays put.
after="$(sql "SELECT count(*) FROM end")"
while sleep 0.5; do
  now="$(sql "SELECT count(*) FROM end")"
  [[ "$now" == "$after" ]] && break
  after="$now"
done
echo "ends stored meanwhile: $((after - before)), their certificate rows: $(sql \
    "SELECT count(*) FROM client_certificate c JOIN end e ON e.uuid = c.common_name WHERE e.end_name = 'bench-end'")"
python3 -c "print(f'server CPU per registration: {($ticks_after - $ticks_before) * 10000 / $requests:.0f} us; rows stored per second: {2 * ($after - $before) / 5:.0f}')"

echo "== durable commits of the same database file (sqlite3, one end row and one certificate row each)"
commits=3000
cert_text="$(json_field certificate <"$work/end.json")"
python3 - "$work/commits.sql" "$commits" "$cert_text" <<'EOF'
import sys
path, n, cert = sys.argv[1], int(sys.argv[2]), sys.argv[3].replace("'", "''")
with open(path, "w") as out:
    out.write(".timeout 5000\n")
    for i in range(n):
        uuid = f"{i:08d}-0000-4000-8000-000000000000.end.orvane.local"
        out.write("BEGIN IMMEDIATE;\n")
        out.write(f"INSERT INTO end (uuid, end_name, description, created_at, revoked, valid_from, valid_to) "
                  f"VALUES ('{uuid}', 'commit-end', 'registered by sqlite3', '2025-01-01 00:00:00.123', 0, "
                  f"'2025-01-01 00:00:00.123', NULL);\n")
        out.write(f"INSERT INTO client_certificate (uuid, authority_uuid, common_name, algorithm, certificate, "
                  f"serial_number, valid_from, valid_to, revoked, created_at, created_by, previous_uuid) "
                  f"VALUES ('c{i}', 'a', '{uuid}', 'PKCS_ECDSA_P256_SHA256', '{cert}', '00:00:00:00:00:00:27:0f', "
                  f"'2025-01-01T00:00:00', '2026-01-01T00:00:00', 0, '2025-01-01T00:00:00', 'login-user', NULL);\n")
        out.write("COMMIT;\n")
EOF
start="$(date +%s.%N)"
sqlite3 -bail "$work/orvane-center.db" <"$work/commits.sql"
end="$(date +%s.%N)"
commit_rate="$(python3 -c "print($commits / ($end - $start))")"
printf "Commits/sec: %.0f\n" "$commit_rate"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== ratios"
python3 -c "print(f'client-certificate checks over HTTP / raw X509_verify: {$checks:.0f} / {$raw:.0f} = {$checks / $raw:.2f}')"
python3 -c "print(f'end registrations / durable commits: {$registrations:.0f} / {$commit_rate:.0f} = {$registrations / $commit_rate:.2f}')"
