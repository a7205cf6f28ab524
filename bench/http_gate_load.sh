#!/usr/bin/env bash
# The HTTP API's token and permission gate under load: the Release server on a
# loopback port, h2load against a path outside every route (the network
# stack's bare rate), against an API route that reads nothing and checks no
# token (the API layer's own cost), and against GET /api/drive/list with a
# valid token of a member holding drive_read (query reader, token check,
# cached account check, permission check, and the drive root's listing as
# kept after the first read), over HTTP/1.1 keep-alive and HTTP/2, in one run.
#
#   bench/http_gate_load.sh [requests] [clients] [threads]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
requests="${1:-200000}"
clients="${2:-50}"
threads="${3:-2}"

bench_build
bench_workdir gate-load
secret="gate-load-secret"
start_server

# A member (not user 1, not an administrator) whose one group grants drive_read.
user="$(sql "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('first', 'x', 'x', 'x')" \
  "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('loader', 'x', 'x', 'x') RETURNING id")"
group="$(sql "INSERT INTO user_groups (name, position, created_at) VALUES ('loaders', 1, 'x') RETURNING id")"
sql "INSERT INTO group_memberships (user_id, group_id, added_at) VALUES ($user, $group, 'x')" \
  "INSERT INTO group_permissions (group_id, permission_id, created_at) SELECT $group, id, 'x' FROM permissions WHERE name = 'drive_read'"
token="$(session_token "$user" loader)"

gated="http://127.0.0.1:$port/api/drive/list?token=$token"
bare="http://127.0.0.1:$port/bare"
api="http://127.0.0.1:$port/api/user/avatar"
status="$(curl -s -o /dev/null -w '%{http_code}' "$gated")"
[[ "$status" == 501 || "$status" == 200 ]] || { echo "the gate refused the load token: $status" >&2; exit 1; }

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
