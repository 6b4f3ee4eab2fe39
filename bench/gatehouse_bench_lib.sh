# Shared pieces of the whole-server benchmarks of the authorization server,
# sourced by each of them with the build directory as "$1": sets root, build,
# the scratch directory work and the list of started processes, which are
# stopped (and work removed) when the script ends.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
wait_for_file() { for _ in $(seq 200); do [[ -s "$1" ]] && return 0; sleep 0.05; done; return 1; }

# start_gatehouse NAME LOG_PORT VAR: a server over $work/orvane-center.db on a
# free port whose log store is LOG_PORT; its port goes to the variable VAR. Run
# it in this shell, never in a command substitution: a subshell's process list
# dies with it, and the server would outlive the script.
start_gatehouse() {
  # (locals carry a prefix: the caller's variable may be called "port")
  local gh_name="$1" gh_log_port="$2" gh_var="$3" gh_port
  gh_port="$(free_port)"
  mkdir -p "$work/$gh_name"
  cp "$root/tests/fixtures/session_signing_cert.pem" "$work/server_cert.pem"
  sed -e "s|@HOME@|$work|" -e "s|LogStoragePortNumber: 7280|LogStoragePortNumber: $gh_log_port|" \
      -e "s|GatehousePortNumber: 8081|GatehousePortNumber: $gh_port|" "$root/install/orvane-center.yaml.in" \
      >"$work/$gh_name/orvane-center.yaml"
  (cd "$work" && exec "$build/src/core/Gatehouse/Gatehouse" --config "$work/$gh_name/orvane-center.yaml" \
      >"$work/$gh_name/out.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 400); do grep -q "Running Gatehouse" "$work/$gh_name/out.log" 2>/dev/null && break; sleep 0.05; done
  printf -v "$gh_var" '%s' "$gh_port"
}

# start_log_store FILE [ARGS...]: the log-store stand-in; its port goes to FILE.
start_log_store() {
  local file="$1"; shift
  "$build/fakes/fake_log_store" --port-file "$file" "$@" >/dev/null 2>&1 &
  pids+=($!)
  wait_for_file "$file"
}

# session_token SUB ROLES_JSON: an RS256 session token signed by the test key
# whose certificate the server reads, valid for an hour.
session_token() {
  local sub="$1" roles="$2" now header payload signature
  b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
  now="$(date +%s)"
  header="$(printf '%s' '{"alg":"RS256","typ":"JWT"}' | b64url)"
  payload="$(printf '{"sub":"%s","aud":["orvane"],"roles":%s,"exp":%d,"iat":%d}' "$sub" "$roles" $((now + 3600)) "$now" | b64url)"
  signature="$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha256 -sign "$root/tests/fixtures/session_signing_key.pem" | b64url)"
  echo "$header.$payload.$signature"
}

# run NAME WRK-ARGS...: 5 s of wrk with 2 threads and 16 connections; prints
# the rate, p50, p99 and any errors, and leaves the rate in $rate.
run() {
  local name="$1" out; shift
  echo "== $name"
  out="$(wrk -t2 -c16 -d5s --latency "$@")"
  grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx|Socket errors" <<<"$out"
  rate="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
}
