#!/usr/bin/env bash
# The HTTP API's token and permission gate under load: the Release server on a
# loopback port, h2load against a path outside every route (the network
# stack's bare rate), against an API route that reads nothing and checks no
# token (the API layer's own cost), and against GET /api/drive/list with a
# valid token of a member holding drive_read (query reader, token check,
# cached account check, permission check), over HTTP/1.1 keep-alive and
# HTTP/2, in one run.
#
#   bench/http_gate_load.sh [requests] [clients] [threads]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
requests="${1:-200000}"
clients="${2:-50}"
threads="${3:-2}"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target qm-server -j "${QM_JOBS:-3}" >/dev/null

work="$(mktemp -d /tmp/qm-gate-load-XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
voice="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')"
video="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')"
secret="gate-load-secret"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
QM_LOG=warn "$root/build/release/qm-server/qm-server" --no-tls --ip 127.0.0.1 --port "$port" \
  --voice-port "$voice" --video-port "$video" --secret "$secret" --log-dir "" >server.out 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

# A member (not user 1, not an administrator) whose one group grants drive_read.
token="$(python3 - "$secret" <<'PY'
import base64, hashlib, hmac, json, sqlite3, sys, time
db = sqlite3.connect("quillmesh.db", timeout=10)
db.execute("INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('first', 'x', 'x', 'x')")
user = db.execute("INSERT INTO users (username, password_hash, created_at, last_seen) "
                  "VALUES ('loader', 'x', 'x', 'x') RETURNING id").fetchone()[0]
group = db.execute("INSERT INTO user_groups (name, position, created_at) VALUES ('loaders', 1, 'x') "
                   "RETURNING id").fetchone()[0]
db.execute("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES (?, ?, 'x')", (user, group))
db.execute("INSERT INTO group_permissions (group_id, permission_id, created_at) "
           "SELECT ?, id, 'x' FROM permissions WHERE name = 'drive_read'", (group,))
db.commit()
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": str(user), "username": "loader", "exp": int(time.time()) + 3600,
                       "token_version": 0}, separators=(",", ":")).encode())
sig = b64(hmac.new(sys.argv[1].encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
)"

gated="http://127.0.0.1:$port/api/drive/list?token=$token"
bare="http://127.0.0.1:$port/bare"
api="http://127.0.0.1:$port/api/user/avatar"
status="$(curl -s -o /dev/null -w '%{http_code}' "$gated")"
[[ "$status" == 501 || "$status" == 200 ]] || { echo "the gate refused the load token: $status" >&2; exit 1; }

rate() {  # h2load args... -> requests per second
  h2load "$@" 2>&1 | awk '/^finished in/ { for (i = 1; i <= NF; ++i) if ($i == "req/s,") print $(i-1) }'
}

printf '%-10s %12s %12s %12s %7s\n' protocol "bare req/s" "api req/s" "gated req/s" "gated/bare"
for protocol in h1 h2; do
  flags=(-n "$requests" -c "$clients" -t "$threads")
  [[ "$protocol" == h1 ]] && flags+=(--h1) || flags+=(-m 10)
  rate "${flags[@]}" -n 5000 "$bare" >/dev/null   # warm-up
  bare_rate="$(rate "${flags[@]}" "$bare")"
  api_rate="$(rate "${flags[@]}" "$api")"
  gated_rate="$(rate "${flags[@]}" "$gated")"
  printf '%-10s %12s %12s %12s %7s\n' "$protocol" "$bare_rate" "$api_rate" "$gated_rate" \
    "$(python3 -c "print(f'{$gated_rate / $bare_rate:.2f}')")"
done
