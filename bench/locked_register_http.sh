#!/usr/bin/env bash
# GET /health_check while another process (sqlite3) holds the register's lock
# for 8 s and 32 POST /user wait on it: the worst and the median answer time of
# /health_check during the lock, and what the 32 writes answered (a write still
# locked out at the busy limit, 5 s after its arrival, answers 500).
# Usage: bench/locked_register_http.sh [build dir]
set -euo pipefail

. "$(dirname "$0")/gatehouse_bench_lib.sh"

cat "$root/install/schema.sql" "$root/install/seed.sql" | sqlite3 -bail "$work/orvane-center.db"
start_log_store "$work/log_port" --record /dev/null
# Not in a command substitution: the server's id must reach this shell's list.
start_gatehouse locked "$(cat "$work/log_port")" port
base="http://127.0.0.1:$port"
token="$(session_token bench.user.orvane.local '["console-access","user-operation"]')"
curl -sf -o /dev/null "$base/health_check" || { echo "the server does not answer"; exit 1; }

# The other process: BEGIN EXCLUSIVE, then COMMIT 8 s later.
{ echo "BEGIN EXCLUSIVE;"; sleep 8; echo "COMMIT;"; } | sqlite3 "$work/orvane-center.db" &
pids+=($!)
for _ in $(seq 100); do
  sqlite3 "$work/orvane-center.db" "BEGIN IMMEDIATE; ROLLBACK;" 2>/dev/null || break
  sleep 0.01
done

writers=()
for i in $(seq 1 32); do
  curl -s -o /dev/null -w "%{http_code}\n" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
      -d "{\"user_name\":\"Bench\",\"login_id\":\"bench$i\"}" "$base/user" >>"$work/writes.txt" &
  pids+=($!)
  writers+=($!)
done

# /health_check one after the other for 7 s, while the lock is held.
end=$((SECONDS + 7))
while ((SECONDS < end)); do
  curl -s -o /dev/null -w "%{http_code} %{time_total}\n" "$base/health_check" >>"$work/health.txt"
done
for pid in "${writers[@]}"; do wait "$pid" || true; done

echo "== GET /health_check while another process holds the lock and 32 POST /user wait"
python3 - "$work/health.txt" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
times = sorted(float(t) * 1000 for _, t in rows)
bad = sum(1 for code, _ in rows if code != "200")
print(f"requests: {len(times)}, non-200: {bad}, median {statistics.median(times):.2f} ms, worst {times[-1]:.2f} ms")
PY
echo "== the 32 POST /user answered: $(sort "$work/writes.txt" | uniq -c | tr '\n' ' ')"
