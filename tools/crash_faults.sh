#!/usr/bin/env bash
# Crash and fault runs against the Release server binary: builds it, then
#
#   crash     SIGKILL in the middle of chat, uploads, drive uploads and
#             backups, restart, check the store and the files (5 rounds)
#   diskfull  storage, drive, avatars and backups on small tmpfs mounts, each
#             filled during its writes (needs root: it mounts)
#   busy      a second process holds the database's write lock
#
#   tools/crash_faults.sh [crash|diskfull|busy|all] [options of that run]
#
# Options: python3 tools/crash_faults.py --binary X <run> --help. Not part of
# the test suite; prints every figure and exits non-zero when a check fails.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
run="${1:-all}"
shift || true

cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target qm-server -j "${QM_JOBS:-2}" >/dev/null
binary="$root/build/release/qm-server/qm-server"

echo "cores $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ "$run" == all ]]; then
  status=0
  for one in crash diskfull busy; do
    python3 "$root/tools/crash_faults.py" --binary "$binary" "$one" || status=1
  done
  exit "$status"
fi
exec python3 "$root/tools/crash_faults.py" --binary "$binary" "$run" "$@"
