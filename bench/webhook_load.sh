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
source "$(dirname "$0")/../scripts/env.sh"
seconds="${1:-15}"
per_address="${2:-1}"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$root/build/release" --target qm-server webhook_load -j "${QM_JOBS:-2}" >/dev/null
tool="$root/build/release/bench/webhook_load"

work="$(mktemp -d /tmp/qm-webhook-load-XXXXXX)"
free_tcp() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }
port="$(free_tcp)"
secret="webhook-load-secret"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }

cd "$work"
"$tool" prepare quillmesh.db "$secret" --webhooks=10 --chatters=8 >prepared.txt
channel="$(sed -n 's/^channel=//p' prepared.txt)"
first="$(sed -n 's/^first_token=//p' prepared.txt)"
last="$(sed -n 's/^last_token=//p' prepared.txt)"
chat_args=()
while read -r token; do chat_args+=("--chat-token=$token"); done < <(sed -n 's/^chat_token=//p' prepared.txt)

QM_LOG=warn "$root/build/release/qm-server/qm-server" --no-tls --ip 127.0.0.1 --port "$port" \
  --voice-port "$(free_udp)" --video-port "$(free_udp)" --secret "$secret" --log-dir "" >server.out 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

echo "cores $(nproc); load average before: $(load)"
"$tool" posts --port="$port" --token="$first" --seconds="$seconds" --connections=4
echo "  (right token of the first webhook tried; load average $(load))"
"$tool" posts --port="$port" --token="$last" --seconds="$seconds" --connections=4 --subnet=2
echo "  (right token of the tenth webhook tried; load average $(load))"
"$tool" flood --port="$port" --channel="$channel" "${chat_args[@]}" --seconds="$seconds" --addresses=50 \
  --per-address="$per_address" --chat-rate=4
echo "  (load average $(load))"
