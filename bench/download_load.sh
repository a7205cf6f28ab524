#!/usr/bin/env bash
# File downloads under load, side by side with nginx serving the same files
# from its own small configuration on other loopback ports, in one run:
#
#   1. a 1 GiB attachment without a limit, over HTTP/1.1 and HTTP/2 (curl);
#   2. a 1 KiB attachment, token checked, with h2load: 100 and 1,000
#      HTTP/1.1 connections, and 1,000 HTTP/2 streams (100 connections x 10);
#   3. the download limit at 10 MiB/s: one download and four at once, over
#      about 10 s, against the set rate (the first second's burst left out);
#   4. server memory per throttled download: 50 downloads of the 1 GiB file
#      sharing 1 MiB/s, resident size sampled at 4 s, 8 s and 12 s.
#
# Each figure is the median of a few rounds, nginx and this server taking
# turns, with the load average beside it: the machine is shared.
#
#   bench/download_load.sh [rounds]
#
# Needs nginx (Debian's nginx-light will do), curl, h2load (nghttp2-client),
# python3. Only the bench needs nginx: it is installed here when missing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rounds="${1:-3}"

if ! command -v nginx >/dev/null; then
  apt-get install -y nginx-light >/dev/null || apt-get install -y nginx >/dev/null
fi
for tool in curl h2load python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

bench_build
bench_workdir download-load
chmod 755 "$work"  # nginx's workers run as another user
port="$(free_tcp)"; ng1="$(free_tcp)"; ng2="$(free_tcp)"
secret="download-load-secret"
bench_extra_cleanup() { [[ ! -f "$work/nginx/nginx.pid" ]] || kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null; }

mkdir -p uploads nginx/tmp
head -c 1G /dev/urandom > uploads/big.bin
head -c 1024 /dev/urandom > uploads/tiny.bin
head -c 110M /dev/urandom > uploads/paced.bin
head -c 30M /dev/urandom > uploads/paced4.bin
cat uploads/*.bin > /dev/null  # both servers read from the page cache

cat > nginx/nginx.conf <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$ng1; location /api/files/ { alias $work/uploads/; } }
  server { listen 127.0.0.1:$ng2 http2; location /api/files/ { alias $work/uploads/; } }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null

start_server

# A member with no permission at all: attachments need only a session token.
sql "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('first', 'x', 'x', 'x')"
token="$(session_token "$(sql "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('loader', 'x', 'x', 'x') RETURNING id")" loader)"

qm() { echo "http://127.0.0.1:$port/api/files/$1?token=$token"; }
nx1() { echo "http://127.0.0.1:$ng1/api/files/$1"; }
nx2() { echo "http://127.0.0.1:$ng2/api/files/$1"; }
median() { python3 -c 'import sys, statistics; v=[float(x) for x in sys.argv[1:]]; print(f"{statistics.median(v):.0f}")' "$@"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
speed() { curl -s -o /dev/null -w '%{speed_download}' "$@"; }  # bytes per second
set_limit() {
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect("quillmesh.db", timeout=10)
db.execute("UPDATE server_settings SET value = ? WHERE key = 'max_download_speed_kbps'", (sys.argv[1],))
db.commit()
PY
  sleep 5.2  # the server looks at the setting again 5 s after its last look
}

for url in "$(qm big.bin)" "$(qm tiny.bin)" "$(nx1 big.bin)" "$(nx1 tiny.bin)"; do
  [[ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" == 200 ]] || { echo "refused: $url" >&2; exit 1; }
done
[[ "$(curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' "$(nx2 tiny.bin)")" == 200 ]] ||
  { echo "nginx refused HTTP/2" >&2; exit 1; }

row() { printf '%-34s %14s %14s %6s %6s\n' "$@"; }
echo "rounds: $rounds; load average before: $(load); $(nproc) processors"
row "figure" "nginx" "qm-server" "ratio" "load"

# 1. A 1 GiB file, no limit.
for protocol in h1 h2; do
  flag=(--http1.1); nginx_url="$(nx1 big.bin)"
  [[ "$protocol" == h2 ]] && { flag=(--http2-prior-knowledge); nginx_url="$(nx2 big.bin)"; }
  ours=(); theirs=()
  for _ in $(seq "$rounds"); do
    theirs+=("$(speed "${flag[@]}" "$nginx_url")")
    ours+=("$(speed "${flag[@]}" "$(qm big.bin)")")
  done
  a="$(median "${theirs[@]}")"; b="$(median "${ours[@]}")"
  row "1 GiB $protocol, MB/s" "$((a / 1000000))" "$((b / 1000000))" "$(ratio "$b" "$a")" "$(load)"
done

# 2. Small files, token checked.
small() {  # label, h2load flags for both (the URL last)
  local label="$1"; shift
  local ours=() theirs=() nginx_url qm_url
  for _ in $(seq "$rounds"); do
    theirs+=("$(rate "$@" "$NGINX_URL")")
    ours+=("$(rate "$@" "$QM_URL")")
  done
  local a b
  a="$(median "${theirs[@]}")"; b="$(median "${ours[@]}")"
  row "$label" "$a" "$b" "$(ratio "$b" "$a")" "$(load)"
}
NGINX_URL="$(nx1 tiny.bin)" QM_URL="$(qm tiny.bin)"
small "1 KiB h1, 100 conns, req/s" --h1 -n 200000 -c 100 -t 4
small "1 KiB h1, 1000 conns, req/s" --h1 -n 200000 -c 1000 -t 4
NGINX_URL="$(nx2 tiny.bin)"
small "1 KiB h2, 100x10 streams, req/s" -n 300000 -c 100 -m 10 -t 4

# 3. The limit at 10 MiB/s over about 10 s: 110 MiB alone, then 4 x 30 MiB
# together; the burst (one second's worth) arrives at once.
set_limit 10240
limit=$((10240 * 1024))
paced() {  # label, files...
  local label="$1"; shift
  local begun ended bytes=0
  begun="$(date +%s.%N)"
  local pids=() outs=()
  for file in "$@"; do
    out="$(mktemp -p "$work")"; outs+=("$out")
    curl -s -o /dev/null -w '%{size_download}' "$(qm "$file")" >"$out" & pids+=($!)
  done
  wait "${pids[@]}"
  ended="$(date +%s.%N)"
  for out in "${outs[@]}"; do bytes=$((bytes + $(cat "$out"))); done
  python3 - "$label" "$begun" "$ended" "$bytes" "$limit" "$(load)" <<'PY'
import sys
label, begun, ended, size, limit, load = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
seconds = ended - begun
rate = (size - limit) / seconds
print(f"{label:<34} {limit:>14} {rate:>14.0f} {rate / limit:>6.3f} {load:>6}   ({size} bytes in {seconds:.2f} s)")
PY
}
row "limit 10 MiB/s, bytes/s" "set" "measured" "ratio" "load"
paced "one download" paced.bin
sleep 1.2  # the burst comes back
paced "four downloads together" paced4.bin paced4.bin paced4.bin paced4.bin

# 4. Memory per throttled download, each protocol on a fresh server: the
# resident size grows by what each download holds at most, and then stays
# flat while the downloads go on.
set_limit 1024
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
for protocol in h1 h2; do
  flag=(--http1.1); [[ "$protocol" == h2 ]] && flag=(--http2-prior-knowledge)
  stop_server; start_server
  curl -s -o /dev/null "${flag[@]}" "$(qm tiny.bin)"
  before="$(rss)"
  pids=()
  for _ in $(seq 50); do curl -s -o /dev/null "${flag[@]}" "$(qm big.bin)" & pids+=($!); done
  samples=()
  for _ in 1 2 3; do sleep 4; samples+=("$((($(rss) - before) / 50))"); done
  kill "${pids[@]}" 2>/dev/null || true; wait "${pids[@]}" 2>/dev/null || true
  printf '%-34s %s KiB at rest; per download at 4 s, 8 s, 12 s: %s KiB; load %s\n' \
    "50 paced downloads $protocol" "$before" "${samples[*]}" "$(load)"
done
set_limit 0
echo "load average after: $(load)"
