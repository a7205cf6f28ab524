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
source "$(dirname "$0")/../scripts/env.sh"
runs="${1:-3}"
mib="${2:-200}"

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target qm-server -j "${QM_JOBS:-2}" >/dev/null

work="$(mktemp -d /tmp/qm-upload-load-XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
voice="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')"
video="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])')"
secret="upload-load-secret"
server_pid=""
sampler_pid=""
cleanup() {
  if [[ -n "$sampler_pid" ]]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [[ -n "$server_pid" ]]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
head -c "$((mib * 1024 * 1024))" /dev/urandom >payload.bin
QM_LOG=warn "$root/build/release/qm-server/qm-server" --no-tls --ip 127.0.0.1 --port "$port" \
  --voice-port "$voice" --video-port "$video" --secret "$secret" --log-dir "" >server.out 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

# The largest upload limit, and a token for user 1.
token="$(python3 - "$secret" <<'PY'
import base64, hashlib, hmac, json, sqlite3, sys, time
db = sqlite3.connect("quillmesh.db", timeout=10)
db.execute("UPDATE server_settings SET value = '500' WHERE key = 'max_upload_size_mb'")
db.commit()
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": "1", "username": "loader", "exp": int(time.time()) + 3600,
                       "token_version": 0}, separators=(",", ":")).encode())
sig = b64(hmac.new(sys.argv[1].encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
)"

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
