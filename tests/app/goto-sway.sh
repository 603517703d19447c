#!/usr/bin/env bash
# Going to a chat in sway: headless sway, two foot terminals, one running a stand-in for a Codex chat (a
# program named codex holding the rollout open for writing); the other is focused. Prints
# "rc=<glowmark's exit> chat=<pid> focused=<pid of the focused con>".
# Usage: goto-sway.sh GLOWMARK FOLDER (FOLDER is the test's own; sway refuses root, so as root the rest runs
# as nobody, which must reach GLOWMARK).
set -euo pipefail
program=$1 work=$2
if [ "$(id -u)" = 0 ] && [ -z "${GOTO_SWAY_INNER:-}" ]; then
  chmod 755 "$work"
  chown -R 65534:65534 "$work"
  exec setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$PATH" GOTO_SWAY_INNER=1 \
    bash "$0" "$program" "$work"
fi
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME/.codex/sessions" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/sway" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"
cp /bin/sleep "$work/bin/codex"
rollout=$HOME/.codex/sessions/rollout-chat.jsonl
: >"$rollout"
sqlite3 "$HOME/.codex/state_5.sqlite" "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT,
  title TEXT); INSERT INTO threads VALUES('thread-1', '$rollout', '$work', 'chat');"
# sway runs the config's exec once it is up: the fifo's reader waits for that, no polling.
mkfifo "$work/ready" "$work/windows"
printf 'output HEADLESS-1 resolution 1280x800\nexec echo up >%s\n' "$work/ready" >"$XDG_CONFIG_HOME/sway/config"
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
sway >"$work/sway.log" 2>&1 &
sway_pid=$!
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
read -r _ <"$work/ready"
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*)
WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-* | grep -v lock)")
export SWAYSOCK WAYLAND_DISPLAY
# Window events as they come, until both terminals' cons exist.
swaymsg -t subscribe -m '["window"]' >"$work/windows" 2>/dev/null &
exec 3<"$work/windows"
foot sh -c "exec 3>>'$rollout'; exec '$work/bin/codex' 1000" >"$work/foot-chat.log" 2>&1 &
chat=$!
foot sleep 1000 >"$work/foot-other.log" 2>&1 &
other=$!
seen=0
while [ "$seen" -lt 2 ] && read -r -t 20 event <&3; do
  case "$event" in *'"change": "new"'*) seen=$((seen + 1)) ;; esac
done
swaymsg "[pid=$other] focus" >/dev/null
focused() {
  swaymsg -t get_tree | python3 -c 'import json, sys
def walk(node):
    if node.get("focused"):
        print(node.get("pid"))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))'
}
[ "$(focused)" = "$other" ] || { echo "the other terminal did not take the focus"; exit 1; }
rc=0
"$program" --goto thread-1 || rc=$?
echo "rc=$rc chat=$chat focused=$(focused)"
swaymsg exit >/dev/null 2>&1 || true
wait "$sway_pid" 2>/dev/null || true
