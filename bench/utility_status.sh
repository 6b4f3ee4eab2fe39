#!/usr/bin/env bash
# The utility's local server under waiting work, with the update-server and
# systemctl stand-ins:
#  1. the worst answer time of GET /api/status (wrk, 4 connections, 20 s) while
#     10 GET /api/update/check wait on an update server that sends its manifest
#     at 1 byte/s;
#  2. 2,000 concurrent GET /api/status (each reads the database and runs the
#     systemctl stand-in): how many are answered within 30 s, and how fast;
#  3. the worst answer time of GET /api/status under 200 concurrent clients
#     (wrk, 200 connections, 20 s), and beside it GET /api/version (10 s), a
#     route that waits for nothing: the server's own floor on this machine.
# Usage: bench/utility_status.sh [BUILD_DIR]. Every process it starts is
# stopped when it ends, whatever the outcome.
set -euo pipefail

# root, build, work, pids (stopped when the script ends) and wait_for_file.
source "$(dirname "${BASH_SOURCE[0]}")/gatehouse_bench_lib.sh" "${1:-}"

echo "load: $(uptime)"

# The register database and the configuration, as an installation leaves them.
cat "$root/install/schema.sql" "$root/install/seed.sql" | sqlite3 "$work/orvane-center.db"
sed -e "s|@HOME@|$work|" "$root/install/orvane-center.yaml.in" >"$work/orvane-center.yaml"

# The update server: a manifest of about 300 bytes, sent at one byte a second.
manifest_dir="$work/updates/update/center"
mkdir -p "$manifest_dir"
printf '{"format":1,"products":{"center":{"version":"1.3.0","packages":{}}}}%240s' '' >"$manifest_dir/manifest.json"
echo 1000 >"$manifest_dir/manifest.json.slow"
"$build/fakes/fake_update_server" --root "$work/updates" --ca-file "$work/ca.pem" --port-file "$work/update.port" \
  >/dev/null 2>&1 &
pids+=($!)
wait_for_file "$work/update.port"
update_port="$(tr -d '\n' <"$work/update.port")"

# The service as an installed, running one.
echo active >"$work/systemctl.state"

token="$(openssl rand -hex 32)"
printf '%s' "$token" >"$work/token"
(cd "$work" && exec env TEMP="$work" ProgramData="$work" \
   ORVANE_UPDATE_CONNECT_TO="updates.orvane.test:443:127.0.0.1:$update_port" ORVANE_UPDATE_CAINFO="$work/ca.pem" \
   ORVANE_SYSTEMCTL="$build/fakes/fake_systemctl" FAKE_SYSTEMCTL_STATE="$work/systemctl.state" \
   "$build/src/utility/orvane_center_utility" --config "$work/orvane-center.yaml" serve --port 0 \
   --token-file "$work/token" >"$work/serve.log" 2>&1) &
pids+=($!)
server_pid=$!
wait_for_file "$work/orvane-utility.port"
port="$(cat "$work/orvane-utility.port")"
base="http://127.0.0.1:$port"
cookie="orvane_utility_token=$token"

echo "== 1. GET /api/status while 10 update checks wait on a 1 byte/s manifest (load: $(uptime | sed 's/.*load/load/'))"
for _ in $(seq 10); do
  curl -s -o /dev/null -m 120 -H "Cookie: $cookie" "$base/api/update/check" &
  pids+=($!)
done
sleep 2
out="$(wrk -t1 -c4 -d20s --latency -H "Cookie: $cookie" "$base/api/status")"
grep -E "Latency|Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors|requests in" <<<"$out"
echo "update checks still waiting for the manifest: $(pgrep -c -P $$ curl || true) of 10"

echo "== 2. 2,000 concurrent GET /api/status (load: $(uptime | sed 's/.*load/load/'))"
# The server's thread count, sampled while the requests run (at most 60 s).
sample_threads() {
  local max=0 n
  for _ in $(seq 1200); do
    [[ -e "$work/sampling.done" ]] && break
    n="$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || true)"
    if [[ -n "$n" ]] && (( n > max )); then max=$n; fi
    sleep 0.05
  done
  echo "$max" >"$work/threads.max"
}
sample_threads &
sampler=$!
pids+=($sampler)
python3 - "$port" "$cookie" <<'PY'
import asyncio, sys, time
port, cookie = int(sys.argv[1]), sys.argv[2]
request = (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n"
           "Connection: close\r\n\r\n").encode()

async def one(start):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        writer.write(request)
        await writer.drain()
        answer = await reader.read()
        writer.close()
        return time.monotonic() - start if answer.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None

async def main():
    start = time.monotonic()
    tasks = [asyncio.create_task(one(start)) for _ in range(2000)]
    done, pending = await asyncio.wait(tasks, timeout=30)
    for t in pending: t.cancel()
    times = sorted(t.result() for t in done if t.result() is not None)
    print(f"answered 200 within 30 s: {len(times)} of 2000")
    if times:
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
        print(f"time to answer: p50 {pick(0.5)*1000:.0f} ms, p99 {pick(0.99)*1000:.0f} ms, last {times[-1]*1000:.0f} ms")

asyncio.run(main())
PY
touch "$work/sampling.done"
wait "$sampler" || true
echo "server threads at most: $(cat "$work/threads.max" 2>/dev/null)"

echo "== 3. GET /api/status under 200 concurrent clients (load: $(uptime | sed 's/.*load/load/'))"
out="$(wrk -t4 -c200 -d20s --latency -H "Cookie: $cookie" "$base/api/status")"
grep -E "Latency|Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors|requests in" <<<"$out"
echo "-- the same for GET /api/version (load: $(uptime | sed 's/.*load/load/'))"
out="$(wrk -t4 -c200 -d10s --latency -H "Cookie: $cookie" "$base/api/version")"
grep -E "Latency|Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors|requests in" <<<"$out"
echo "load: $(uptime)"
