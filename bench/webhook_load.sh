#!/usr/bin/env bash
# Incoming webhooks on the Release server binary: accepted posts per second
# with 10 stored webhooks and the right token (the first webhook tried, and
# the last), then the p99 of WebSocket chat round-trips alone and while 50
# loopback addresses (127.0.0.2 ...) post bad tokens as fast as they are
# answered. The load average is printed beside each figure: the machine may
# be shared.
#
#   bench/webhook_load.sh [seconds] [connections per flood address]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds="${1:-15}"
per_address="${2:-1}"

bench_build -DQM_BENCH=ON -- qm-server webhook_load
tool="$root/build/release/bench/webhook_load"
bench_workdir webhook-load
secret="webhook-load-secret"

"$tool" prepare quillmesh.db "$secret" --webhooks=10 --chatters=8 >prepared.txt
channel="$(sed -n 's/^channel=//p' prepared.txt)"
first="$(sed -n 's/^first_token=//p' prepared.txt)"
last="$(sed -n 's/^last_token=//p' prepared.txt)"
chat_args=()
while read -r token; do chat_args+=("--chat-token=$token"); done < <(sed -n 's/^chat_token=//p' prepared.txt)
start_server

echo "cores $(nproc); load average before: $(load)"
"$tool" posts --port="$port" --token="$first" --seconds="$seconds" --connections=4
echo "  (right token of the first webhook tried; load average $(load))"
"$tool" posts --port="$port" --token="$last" --seconds="$seconds" --connections=4 --subnet=2
echo "  (right token of the tenth webhook tried; load average $(load))"
"$tool" flood --port="$port" --channel="$channel" "${chat_args[@]}" --seconds="$seconds" --addresses=50 \
  --per-address="$per_address" --chat-rate=4
echo "  (load average $(load))"
