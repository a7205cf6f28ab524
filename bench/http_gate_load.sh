#!/usr/bin/env bash
# The HTTP API's token and permission gate under load: the Release server on a
# loopback port, h2load against a path outside every route (the network
# stack's bare rate), against an API route that reads nothing and checks no
# token (the API layer's own cost), and against GET /api/drive/list with a
# valid token of a member holding drive_read (query reader, token check,
# cached account check, permission check, and the drive root's listing as
# kept after the first read), over HTTP/1.1 keep-alive and HTTP/2, in one run.
# Beside each rate, the server's CPU per request (the scheduler's run time of
# all its threads over the run): steadier than a rate on a shared machine.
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

# Nanoseconds the server's threads have run so far.
server_ns() { cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { print t }'; }
# measure h2load-args...: "<req/s> <server µs per request>".
measure() {
  local before after got
  before="$(server_ns)"
  got="$(rate "$@")"
  after="$(server_ns)"
  echo "$got $(python3 -c "print(f'{($after - $before) / 1000 / $requests:.2f}')")"
}

printf '%-10s %12s %12s %12s %7s %9s %9s %9s\n' protocol "bare req/s" "api req/s" "gated req/s" "gated/bare" \
  "bare µs" "api µs" "gated µs"
for protocol in h1 h2; do
  flags=(-n "$requests" -c "$clients" -t "$threads")
  [[ "$protocol" == h1 ]] && flags+=(--h1) || flags+=(-m 10)
  rate "${flags[@]}" -n 5000 "$bare" >/dev/null   # warm-up
  read -r bare_rate bare_cpu < <(measure "${flags[@]}" "$bare")
  read -r api_rate api_cpu < <(measure "${flags[@]}" "$api")
  read -r gated_rate gated_cpu < <(measure "${flags[@]}" "$gated")
  printf '%-10s %12s %12s %12s %7s %9s %9s %9s\n' "$protocol" "$bare_rate" "$api_rate" "$gated_rate" \
    "$(python3 -c "print(f'{$gated_rate / $bare_rate:.2f}')")" "$bare_cpu" "$api_cpu" "$gated_cpu"
done
