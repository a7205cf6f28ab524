#!/usr/bin/env bash
# Attachment upload throughput: the Release server on a loopback port, a
# 200 MiB file of random bytes (no image: no thumbnail) posted to POST
# /api/upload over HTTP/1.1 by curl, a few times in a row. Prints curl's
# upload speed per run and the server's resident memory before and at its
# peak during the runs (sampled every 20 ms), with the load average, since
# the machine may be shared.
#
#   bench/upload_load.sh [runs] [MiB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs="${1:-3}"
mib="${2:-200}"

bench_build
bench_workdir upload-load
secret="upload-load-secret"
sampler_pid=""
bench_extra_cleanup() { [[ -z "$sampler_pid" ]] || kill "$sampler_pid" 2>/dev/null; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >payload.bin
start_server

# The largest upload limit, and a token for user 1.
sql "UPDATE server_settings SET value = '500' WHERE key = 'max_upload_size_mb'"
token="$(session_token 1 loader)"

rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before="$(rss)"
( peak=0; while kill -0 "$server_pid" 2>/dev/null; do
    now="$(rss)"; [[ "${now:-0}" -gt "$peak" ]] && peak="$now" && echo "$peak" >peak.txt
    sleep 0.02
  done ) &
sampler_pid=$!

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  out="$(curl -sS -o reply.json -w '%{http_code} %{speed_upload} %{time_total}' \
    -H "Authorization: Bearer $token" -F "file=@payload.bin;type=application/octet-stream" \
    "http://127.0.0.1:$port/api/upload")"
  read -r code speed total <<<"$out"
  [[ "$code" == 200 ]] || { echo "run $run: HTTP $code: $(cat reply.json)"; exit 1; }
  awk -v r="$run" -v s="$speed" -v t="$total" -v m="$mib" \
    'BEGIN { printf "run %d: %d MiB in %.2f s: %.0f MB/s\n", r, m, t, s / 1e6 }'
  find uploads -maxdepth 1 -type f -delete
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server RSS: $((before / 1024)) MiB before, $(( $(cat peak.txt 2>/dev/null || echo 0) / 1024 )) MiB at peak"
