# Shared steps of the load scripts, sourced by each: the Release build, free
# loopback ports, a work folder removed at exit, the server started on it and
# stopped, session tokens signed with the server's secret, h2load's rate.
#
# A script sources it, then calls bench_build and bench_workdir before the
# rest; it may define bench_extra_cleanup, run at exit before the work folder
# goes (an nginx or a sampler of its own).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"

# bench_build [cmake -D options...] -- targets...: the Release build in
# build/release (the benchmarks and load tools need -DQM_BENCH=ON).
bench_build() {
  local options=() targets=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do options+=("$1"); shift; done
  [[ "${1:-}" == "--" ]] && shift
  targets=("$@")
  [[ ${#targets[@]} -gt 0 ]] || targets=(qm-server)
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF \
    "${options[@]}" >/dev/null
  cmake --build "$root/build/release" --target "${targets[@]}" -j "${QM_JOBS:-2}" >/dev/null
}
# QM_SERVER_BINARY runs another build of the server (a copy built from main,
# for before-and-after rounds) with this tree's load tools.
server_binary="${QM_SERVER_BINARY:-$root/build/release/qm-server/qm-server}"
# QM_SERVER_CPUS (a taskset list such as 0-4) confines the server to those
# processors, so a tool or a side load can be kept off its cores.

# pinned_prefix cpus: the words that confine a command to those processors
# (read them with mapfile), none for an empty list. In front of a background
# job they keep $! the command's own process, as taskset execs it.
pinned_prefix() { [[ -z "$1" ]] || printf '%s\n' taskset -c "$1"; }

free_tcp() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

server_pid=""
_bench_cleanup() {
  if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup || true; fi
  if [[ -n "$server_pid" ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [[ -n "${work:-}" ]] && rm -rf "$work"
}

# bench_workdir name: a fresh folder under $BENCH_TMPDIR (default /tmp), made
# the working directory, removed at exit with the server stopped first.
bench_workdir() {
  work="$(mktemp -d "${BENCH_TMPDIR:-/tmp}/qm-$1-XXXXXX")"
  trap _bench_cleanup EXIT
  cd "$work"
}

# start_server [options...]: the plaintext server on $port (picked here when
# unset) with $secret, logging warnings to server.out, ready when it answers.
start_server() {
  port="${port:-$(free_tcp)}"
  local pin
  mapfile -t pin < <(pinned_prefix "${QM_SERVER_CPUS:-}")
  QM_LOG="${QM_LOG:-warn}" "${pin[@]}" "$server_binary" --no-tls --ip 127.0.0.1 --port "$port" \
    --voice-port "$(free_udp)" --video-port "$(free_udp)" --secret "$secret" --log-dir "" "$@" \
    >>server.out 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "the server did not start: $(tail -5 server.out)" >&2
  return 1
}
stop_server() { kill -INT "$server_pid"; wait "$server_pid" || true; server_pid=""; }

# session_token user_id username: a session token as the server signs them,
# valid for an hour, for an account at token version 0.
session_token() {
  python3 - "$secret" "$1" "$2" <<'PY'
import base64, hashlib, hmac, json, sys, time
secret, user, name = sys.argv[1:4]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": user, "username": name, "exp": int(time.time()) + 3600,
                       "token_version": 0}, separators=(",", ":")).encode())
sig = b64(hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
}

# sql statements...: run against the server's database, each on its own;
# prints the first column of the last statement's first row, if any.
sql() {
  python3 - "$@" <<'PY'
import sqlite3, sys
db = sqlite3.connect("quillmesh.db", timeout=10)
row = None
for statement in sys.argv[1:]:
    row = db.execute(statement).fetchone()
db.commit()
if row: print(row[0])
PY
}

# rate h2load-args...: requests per second.
rate() {
  h2load "$@" 2>&1 | awk '/^finished in/ { for (i = 1; i <= NF; ++i) if ($i == "req/s,") print $(i-1) }'
}
