#!/usr/bin/env bash
# What streaming costs the real program, from outside its process: CPU next to `tail -f` at two append
# rates, append -> evidence latency next to a minimal inotify relay, and idle wake-ups. Runs in a private
# PID namespace where it can, so that /proc holds exactly the ballast and nothing of the machine's.
#
#   bash bench/stream_cost.sh [BUILD_DIR] [--ballast=300] [--seconds=30] [--rates=50,1000] [--samples=200]
#                             [--beside=PATH] [--steady] [--terminal-chats] [--codex-logs] [--cpu=N]
set -euo pipefail
build=${1:-build-rel}
shift || true
driver="$build/bench/stream_cost"
program="$build/app/glowmark"
[[ -x $program ]] || program="$build/glowmark"
[[ -x $driver && -x $program ]] || { echo "build $build first (stream_cost and glowmark)" >&2; exit 1; }
args=(--glowmark="$(realpath "$program")" "$@")

if unshare --fork --pid --mount-proc --kill-child true 2>/dev/null; then
  echo "private PID namespace: yes"
  exec unshare --fork --pid --mount-proc --kill-child "$driver" "${args[@]}"
elif unshare --user --map-root-user --fork --pid --mount-proc --kill-child true 2>/dev/null; then
  echo "private PID namespace: yes (user namespace)"
  exec unshare --user --map-root-user --fork --pid --mount-proc --kill-child "$driver" "${args[@]}"
fi
echo "private PID namespace: no (the machine's own processes are listed too)"
exec "$driver" "${args[@]}"
