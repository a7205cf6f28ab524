#!/usr/bin/env bash
# The soak: the Release server on a loopback port (plaintext) with `sessions`
# logged-in WebSocket sessions of `users` accounts over `channels` private
# channels (one channel each), chat at --rate messages/s in all for a warm-up and then --seconds
# measured, while uploads (1 MiB attachments, one after another) and
# downloads of them run beside it. Prints, with the load average beside each
# line (the machine may be shared):
#   - the descriptor limits the server runs with (soft raised to hard);
#   - resident memory per idle session, and resident memory every --interval
#     seconds (it must stay flat after the warm-up);
#   - delivery latency p50/p99 per interval and over the measured spell;
#   - the tally: every accepted message reached every session of its channel
#     once, and the store holds exactly the accepted messages;
#   - the uploads and downloads done and any that failed.
#
#   bench/soak.sh [seconds=600] [rate=2000] [sessions=10000] [users=1000] [channels=100] [warmup=60]
#
# SOAK_OPTIONS passes more options to the tool (bench/soak_load.cpp);
# SOAK_TRANSFERS=0 leaves the uploads and downloads out, =up keeps only the
# uploads, =down only the downloads (of one file uploaded first); SOAK_TOOL runs
# another build of the tool (an older one, for before-and-after rounds).
# QM_SERVER_CPUS, SOAK_TOOL_CPUS and SOAK_TRANSFER_CPUS (taskset lists) keep
# the server, the chat tool and the transfers on processors of their own.
# Keep the transfers off the tool's processors: sharing one, curl and the
# reply parsing delay the tool's reads, which shows as delivery latency
# (5,000 sessions at 1,000 msg/s: p50 1.2 ms without transfers, 22 ms with
# them on the tool's processor, 1.2 ms with them on one of their own).
# Keep the processor that takes the disk's interrupts (grep virtio
# /proc/interrupts) with the server, as on a server's own machine: on the
# tool's, the store's writes delay the tool's reads (10,000 sessions at
# 2,000 msg/s over 600 s, the log then checkpointed by its writers every
# 10,000 pages: p99 62-66 ms and stalls of 0.5-1.3 s with it among the
# tool's processors, 56 ms and none over 0.2 s with it among the server's).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds="${1:-600}"
rate="${2:-2000}"
sessions="${3:-10000}"
users="${4:-1000}"
channels="${5:-100}"
warmup="${6:-60}"

bench_build -DQM_BENCH=ON -- qm-server soak_load
tool="${SOAK_TOOL:-$root/build/release/bench/soak_load}"
bench_workdir soak
secret="soak-secret"
transfers_pid=""
bench_extra_cleanup() { [[ -z "$transfers_pid" ]] || { kill "$transfers_pid"; wait "$transfers_pid"; } 2>/dev/null; }

ids="$("$tool" --mode=prepare --db="$work/quillmesh.db" --users="$users" --channels="$channels")"
start_server
read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$server_pid/limits")
echo "server descriptor limit: soft $soft, hard $hard$([[ "$soft" == "$hard" ]] && echo " (soft raised to hard)")"
[[ "$soft" =~ ^[0-9]+$ && "$soft" -lt $((sessions + 100)) ]] &&
  echo "warning: $sessions sessions need more descriptors than the server may open ($soft)"

# Uploads and downloads beside the chat, as one account outside the chat.
token="$(session_token 1 soak-owner)"
head -c $((1024 * 1024)) /dev/urandom >payload.bin
echo "0 0 0 0" >transfers.txt
transfer_loop() {
  ok=0 failed=0 down=0 down_failed=0 url=""
  trap 'echo "$ok $failed $down $down_failed" >transfers.txt; exit 0' TERM
  while :; do
    # "down" uploads once and then only downloads that file.
    if [[ "$transfers" != down || -z "$url" ]]; then
      code="$(curl -sS -o reply.json -w '%{http_code}' -H "Authorization: Bearer $token" \
        -F "file=@payload.bin;type=application/octet-stream" "http://127.0.0.1:$port/api/upload" || echo 000)"
      if [[ "$code" == 200 ]]; then
        ok=$((ok + 1))
        # The reply's first "url" (no interpreter started per upload: a
        # python3 start costs this machine half a second of CPU, which on a
        # processor of the server's or the tool's showed as delivery latency).
        url="$(grep -o '"url":"[^"]*"' reply.json | head -1 | cut -d'"' -f4 || true)"
      else
        failed=$((failed + 1))
        url=""
      fi
    fi
    if [[ "$transfers" != up && -n "$url" ]]; then
      for _ in 1 2 3; do
        got="$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port$url?token=$token" ||
          echo 000 0)"
        if [[ "$got" == "200 1048576" ]]; then down=$((down + 1)); else down_failed=$((down_failed + 1)); fi
      done
    fi
    echo "$ok $failed $down $down_failed" >transfers.txt
    sleep 0.5
  done
}
transfers="${SOAK_TRANSFERS:-1}"
if [[ "$transfers" != 0 ]]; then
  # The transfers' clients stand for other machines: at the lowest priority
  # they take only the time the server and the tool leave. taskset and nice
  # exec the shell in their place: $! is the process the TERM reaches.
  export -f transfer_loop
  export token port transfers
  mapfile -t transfer_pin < <(pinned_prefix "${SOAK_TRANSFER_CPUS:-}")
  "${transfer_pin[@]}" nice -n 19 bash -c transfer_loop &
  transfers_pid=$!
fi

echo "soak: $sessions sessions of $users accounts, $channels channels, $rate msg/s, ${warmup} s warm-up + ${seconds} s measured; $(nproc) processors"
status=0
# shellcheck disable=SC2086
mapfile -t tool_pin < <(pinned_prefix "${SOAK_TOOL_CPUS:-}")
"${tool_pin[@]}" "$tool" --mode=run --db="$work/quillmesh.db" --port="$port" --secret="$secret" --server-pid="$server_pid" \
  --sessions="$sessions" --users="$users" --channels="$channels" --rate="$rate" --seconds="$seconds" --warmup="$warmup" $ids \
  ${SOAK_OPTIONS:-} | tee soak.out || status=1

kill "$transfers_pid" 2>/dev/null || true
wait "$transfers_pid" 2>/dev/null || true
transfers_pid=""
read -r ups up_failed downs down_failed <transfers.txt
echo "uploads of 1 MiB: $ups done, $up_failed failed; downloads: $downs whole, $down_failed failed"
[[ "$up_failed" == 0 && "$down_failed" == 0 && ("$ups" -gt 0 || "$transfers" == 0) ]] || status=1

accepted="$(awk '/^accepted / { print $2 }' soak.out)"
stored="$(sql "SELECT COUNT(*) FROM messages WHERE content LIKE 'soak:%'")"
distinct="$(sql "SELECT COUNT(DISTINCT substr(content, 1, instr(substr(content, 6), ':') + 5)) FROM messages WHERE content LIKE 'soak:%'")"
echo "stored chat messages: $stored ($distinct distinct) against $accepted accepted"
[[ "$stored" == "$accepted" && "$distinct" == "$accepted" ]] || status=1
if grep -q "lagged\|ERROR\|WARN" server.out; then
  echo "server warnings:"; grep "lagged\|ERROR\|WARN" server.out | sort | uniq -c | sort -rn | head -5
fi
echo "load average after: $(load)"
exit "$status"
