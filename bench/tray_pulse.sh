#!/usr/bin/env bash
# What the pulsing tile costs the whole desktop: Xvfb, a private session bus and xfce4-panel with its status
# tray plugin (a StatusNotifierItem host), then Glowmark with `--fixture waiting`. Reads the CPU time of
# Glowmark, the bus daemon and the tray host (the panel with its plugin process) over a measuring window,
# and prints each as a share of one core.
#
#   bash bench/tray_pulse.sh [GLOWMARK [SECONDS]]     default: build/app/glowmark, 30 seconds
#   bash bench/tray_pulse.sh --compare OLD NEW [SECONDS]
#
# Needs xvfb, xfce4-panel, dbus-daemon (the test packages of scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

clock_ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Sum of user + system clock ticks of the given processes and all their descendants.
cpu_ticks() {
  local total=0 pid child
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields after the command (which may hold spaces): utime and stime are the 12th and 13th.
    read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$pid/stat")"
    total=$((total + fields[11] + fields[12]))
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      total=$((total + $(cpu_ticks "$child")))
    done
  done
  echo "$total"
}

percent() {  # ticks seconds
  awk -v t="$1" -v s="$2" -v hz="$clock_ticks" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

start_desktop() {
  local home="$1"
  mkdir -p "$home/.config/xfce4/xfconf/xfce-perchannel-xml" "$home/.runtime"
  chmod 700 "$home/.runtime"
  # One panel at the top, 26 pixels high, holding only the status tray.
  cat >"$home/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=":$(cat "$work/display")"
  bus_address=$(dbus-daemon --session --fork --print-address=1 --print-pid=4 4>"$work/bus.pid")
  bus_pid=$(cat "$work/bus.pid")
  pids+=("$bus_pid")
  env_common=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
              XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/.runtime" DISPLAY="$display"
              DBUS_SESSION_BUS_ADDRESS="$bus_address" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1)
  env "${env_common[@]}" xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
  panel_pid=$!
  pids+=("$panel_pid")
  # The tray's watcher is on the bus once the plugin runs.
  for _ in $(seq 200); do
    env "${env_common[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
    sleep 0.1
  done
}

measure() {  # GLOWMARK SECONDS -> prints one line
  local program="$1" seconds="$2" home
  home="$work/home-$RANDOM"
  start_desktop "$home"
  env "${env_common[@]}" "$program" --fixture waiting >/dev/null 2>"$work/glowmark.err" &
  local glowmark_pid=$!
  pids+=("$glowmark_pid")
  # Registered with the tray, then a moment for the host to settle.
  for _ in $(seq 200); do
    env "${env_common[@]}" gdbus call --session --dest org.kde.StatusNotifierWatcher \
      --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null | grep -q "StatusNotifierItem-$glowmark_pid" && break
    sleep 0.1
  done
  sleep 2
  local g0 b0 p0 g1 b1 p1
  g0=$(cpu_ticks "$glowmark_pid"); b0=$(cpu_ticks "$bus_pid"); p0=$(cpu_ticks "$panel_pid")
  sleep "$seconds"
  g1=$(cpu_ticks "$glowmark_pid"); b1=$(cpu_ticks "$bus_pid"); p1=$(cpu_ticks "$panel_pid")
  local g=$((g1 - g0)) b=$((b1 - b0)) p=$((p1 - p0))
  printf '%-40s glowmark %6s%%  bus %6s%%  tray host %6s%%  total %6s%% of one core over %ss\n' \
    "$program" "$(percent $g "$seconds")" "$(percent $b "$seconds")" "$(percent $p "$seconds")" \
    "$(percent $((g + b + p)) "$seconds")" "$seconds"
  kill "$glowmark_pid" "$panel_pid" "$bus_pid" 2>/dev/null || true
  wait "$glowmark_pid" "$panel_pid" 2>/dev/null || true
}

if [ "${1:-}" = "--compare" ]; then
  measure "$2" "${4:-30}"
  measure "$3" "${4:-30}"
else
  measure "${1:-build/app/glowmark}" "${2:-30}"
fi
