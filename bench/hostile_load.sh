#!/usr/bin/env bash
# Slow and hostile clients against the Release server while ordinary
# sessions chat (bench/soak_load.cpp, latency every 5 s), then against a TLS
# instance while new connections are timed:
#
#   t=20 s   a session that sends history requests and never reads: the
#            server must end it at the write stall limit (30 s without
#            progress), the others' latency unchanged;
#   t=60 s   1,000 TCP connections that send nothing (plaintext port): closed
#            at the header time limit, the sessions' latency unchanged;
#   t=110 s  a 70 KiB request header (refused with 431), a 2 MiB message
#            before log-in and a 17 MiB frame after it (each closed with
#            1009, message too big);
#   TLS      new-connection request latency alone, then beside 1,000 slow
#            TLS handshakes and 1,000 silent connections (dropped at the
#            handshake time limit).
#
# The load average stands beside each figure: the machine may be shared.
#
#   bench/hostile_load.sh [sessions=1000] [rate=200]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
sessions="${1:-1000}"
rate="${2:-200}"
users=100
channels=10

bench_build -DQM_BENCH=ON -- qm-server soak_load
tool="$root/build/release/bench/soak_load"
clients="$root/bench/hostile_clients.py"
bench_workdir hostile
secret="hostile-secret"
helpers=()
tls_pid=""
bench_extra_cleanup() {
  for pid in "${helpers[@]}" $tls_pid; do kill "$pid" 2>/dev/null || true; done
  wait "${helpers[@]}" $tls_pid 2>/dev/null || true
}

ids="$("$tool" --mode=prepare --db="$work/quillmesh.db" --users="$users" --channels="$channels")"
first_user="$(sed 's/.*--first-user=\([0-9]*\).*/\1/' <<<"$ids")"
start_server
# The server's log lines with the time they appeared.
(tail -n +1 -F server.out 2>/dev/null | while IFS= read -r line; do printf '%s %s\n' "$(date -u +%T)" "$line"; done \
  >stamped.out) &
helpers+=($!)

echo "plaintext server; $sessions sessions of $users accounts over $channels channels, $rate msg/s; load $(load)"
# shellcheck disable=SC2086
"$tool" --mode=run --db="$work/quillmesh.db" --port="$port" --secret="$secret" --server-pid="$server_pid" \
  --sessions="$sessions" --users="$users" --channels="$channels" --rate="$rate" --warmup=40 --seconds=100 \
  --interval=5 --stall-client $ids >chat.out 2>&1 &
chat_pid=$!
for _ in $(seq 600); do grep -q 't(s)' chat.out && break; sleep 0.5; done
grep -q 't(s)' chat.out || { cat chat.out; exit 1; }
t0="$(date +%s)"
at() { local wait=$((t0 + $1 - $(date +%s))); [[ $wait -gt 0 ]] && sleep "$wait"; true; }

at 60
echo "t=60 s: 1,000 silent connections on the plaintext port (load $(load))"
python3 "$clients" halfopen 127.0.0.1 "$port" 1000 40 >halfopen.out 2>&1 &
helpers+=($!)
at 110
echo "t=110 s: oversized header, message and frame (load $(load))"
python3 "$clients" oversized 127.0.0.1 "$port" "$(session_token "$first_user" load0)" >oversized.out 2>&1 || true
status=0
wait "$chat_pid" || status=1
cat chat.out
echo "--- the never-reading session"
grep "never reads joins" chat.out || true
grep "read nothing" stamped.out || echo "no session was ended at the stall limit"
echo "--- silent connections on the plaintext port"
cat halfopen.out
echo "--- oversized"
cat oversized.out
grep -q "431" oversized.out || status=1
[[ "$(grep -c "closing frame 1009" oversized.out)" == 2 ]] || status=1

# The TLS instance, in its own folder (its certificate is made at start).
mkdir tls
tport="$(free_tcp)"
(cd tls && QM_LOG=warn exec "$server_binary" --ip 127.0.0.1 --port "$tport" --voice-port "$(free_udp)" \
  --video-port "$(free_udp)" --secret "$secret" --log-dir "" >server.out 2>&1) &
tls_pid=$!
for _ in $(seq 200); do curl -sk -o /dev/null "https://127.0.0.1:$tport/" && break; sleep 0.1; done
echo "--- TLS (load $(load))"
python3 "$clients" probe 127.0.0.1 "$tport" 300 tls | sed 's/^/alone: /'
python3 "$clients" slowtls 127.0.0.1 "$tport" 1000 30 >slowtls.out 2>&1 &
slow_pid=$!
python3 "$clients" halfopen 127.0.0.1 "$tport" 1000 30 >tlshalf.out 2>&1 &
half_pid=$!
sleep 2
python3 "$clients" probe 127.0.0.1 "$tport" 300 tls | sed "s/^/beside 2,000 hostile connections (load $(load)): /"
wait "$slow_pid" "$half_pid" || true
cat slowtls.out
sed 's/^half-open/silent connections on the TLS port/' tlshalf.out
echo "load average after: $(load)"
exit "$status"
