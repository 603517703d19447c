#!/usr/bin/env bash
# Shows the tile in a real tray host, headless: for each state (`--fixture STATE`, one run each) it takes
# a screenshot of the tray, clicks the tile through the host, checks that the host asked the item for its
# menu and that the menu's first line is the state's status line, and screenshots the open menu.
#
#   bash tests/hosts/run.sh HOST GLOWMARK [OUT]
#     HOST     xfce     xfce4-panel's status tray, at panel sizes 16, 24, 32 and 48 with icons as large as
#                       the panel allows (Xvfb)
#              waybar   Waybar's tray in headless sway, 24 px bar
#     OUT      screenshots: <host>-<size>-<state>.png (the tray strip), ...-menu.png (after the click)
#   GLOWMARK_HOST_SIZES="24 48" limits xfce to some panel sizes.
#
# Exits 77 when a host package is missing. Everything runs on a private session bus under hard time
# limits, and whatever the script started is ended when it exits.
set -uo pipefail

host=${1:?HOST: xfce or waybar}
program=$(realpath "${2:?GLOWMARK: the program}")
out=$(realpath -m "${3:-${TMPDIR:-/tmp}/glowmark-hosts}")
here=$(cd "$(dirname "$0")" && pwd)
states=(idle working waiting unavailable)
declare -A status_line=([idle]="Codex: Ready" [working]="Codex: Working" [waiting]="Codex: Needs you"
                        [unavailable]="Codex: Offline")

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}
need dbus-run-session dbus-monitor gdbus timeout convert
case $host in
  xfce) need Xvfb xfce4-panel xdotool import xdpyinfo ;;
  waybar) need sway waybar grim python3 ;;
  *) echo "unknown host $host" >&2; exit 2 ;;
esac

# The inner part runs inside the private bus (and, for sway, as an ordinary user).
if [ -z "${GLOWMARK_HOSTS_INNER:-}" ]; then
  work=$(mktemp -d)
  mkdir -p "$out" "$work/run" "$work/shots"
  chmod 700 "$work/run"
  export GLOWMARK_HOSTS_INNER=1 HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
    XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS
  as=()
  if [ "$host" = waybar ] && [ "$(id -u)" = 0 ]; then
    # sway refuses to run as root.
    # The program runs where it is (an installed one finds its icons from there): that user must reach it.
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$program" ||
      { echo "SKIP: user nobody cannot run $program"; exit 77; }
    chown -R 65534:65534 "$work"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  sizes=(24)
  [ "$host" = xfce ] && read -r -a sizes <<<"${GLOWMARK_HOST_SIZES:-16 24 32 48}"
  result=0
  for size in "${sizes[@]}"; do
    # One private session per size; setsid makes it one process group, ended as one.
    setsid timeout -k 5 60 "${as[@]}" dbus-run-session -- bash "$0" "$host" "$program" "$work/shots" "$size" \
      2>>"$work/shots/session-$size.log" &
    session=$!
    wait "$session" || result=1
    kill -- -"$session" 2>/dev/null
  done
  cp "$work"/shots/*.png "$work"/shots/*.log "$out"/ 2>/dev/null
  rm -rf "$work"
  [ $result = 0 ] && echo "PASS: screenshots in $out" || echo "FAIL: see $out"
  exit $result
fi

shots=$3
size=$4
mkdir -p "$shots"
failures=0
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
until_true() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
has_name() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
registered() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
    2>/dev/null | grep -q "StatusNotifierItem-$1-1"
}
# The bounding box (WxH+X+Y) of what differs from the bar's background in the top $2 rows of image $1.
content_box() {
  convert "$1" -crop "1280x$2+0+0" +repage -fuzz 8% -trim -format '%wx%h%O' info: 2>/dev/null
}

# One state: the program shows it, the tray strip is shot, the tile is clicked, the menu is checked.
# $1 size label, $2 state, $3 strip height, $4 screenshot command (gets the file), $5 click command (x y).
show_state() {
  local size=$1 state=$2 strip=$3 shoot=$4 click=$5
  local name="$host-$size-$state"
  "$program" --fixture "$state" >"$shots/$name.log" 2>&1 &
  local item=$!
  pids+=("$item")
  if ! until_true 50 registered "$item"; then
    echo "FAIL $name: the item never registered with the host"
    failures=$((failures + 1))
    kill "$item"
    return
  fi
  # The host fetches the properties and draws; the shot is taken once the tray shows something, and a
  # moment later so that it is the whole image.
  local box="" tries
  for ((tries = 0; tries < 30; tries++)); do
    $shoot "$shots/$name-full.png"
    box=$(content_box "$shots/$name-full.png" "$strip")
    [ -n "$box" ] && [[ $box != 1x1* ]] && break
    box=""
    sleep 0.1
  done
  sleep 0.3
  $shoot "$shots/$name-full.png"
  convert "$shots/$name-full.png" -crop "1280x$strip+0+0" +repage "$shots/$name.png"
  box=$(content_box "$shots/$name-full.png" "$strip")
  if [ -z "$box" ] || [[ $box == 1x1* ]]; then
    echo "FAIL $name: nothing drawn in the tray"
    failures=$((failures + 1))
    kill "$item"
    return
  fi
  local w h x y
  IFS='x+' read -r w h x y <<<"$box"
  echo "$name: tile drawn at ${w}x${h}+$x+$y ($SECONDS s)"
  # The host proves it opened the menu by asking the item for it.
  dbus-monitor --session "type='method_call',interface='com.canonical.dbusmenu'" >"$shots/$name-calls.log" 2>&1 &
  local monitor=$!
  pids+=("$monitor")
  sleep 0.3
  $click $((x + w / 2)) $((y + h / 2))
  until_true 30 grep -q 'member=AboutToShow' "$shots/$name-calls.log"
  sleep 0.5  # the menu window maps and draws
  $shoot "$shots/$name-menu.png"
  kill "$monitor" 2>/dev/null
  if ! grep -q 'member=AboutToShow' "$shots/$name-calls.log"; then
    echo "FAIL $name: the click did not make the host ask for the menu"
    failures=$((failures + 1))
  fi
  local first
  first=$(gdbus call --session -d "org.kde.StatusNotifierItem-$item-1" -o /MenuBar \
    -m com.canonical.dbusmenu.GetLayout 0 1 '["label"]' 2>/dev/null |
    grep -o "'label': <'[^']*'>" | head -1 | sed "s/'label': <'\(.*\)'>/\1/")
  if [ "$first" != "${status_line[$state]}" ]; then
    echo "FAIL $name: the menu's first line is '$first', not '${status_line[$state]}'"
    failures=$((failures + 1))
  fi
  $close_menu
  kill "$item"
  wait "$item" 2>/dev/null
  # The host drops the item before the next one comes.
  until_true 30 bash -c "! gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
    | grep -q StatusNotifierItem-$item-"
}

xfce_panel() {
  local size=$1
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="$size"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="int" value="$size"/>
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
}

shoot_x() { import -window root "$1"; }
click_x() { xdotool mousemove "$1" "$2" click 1; }
escape_x() { xdotool key Escape; sleep 0.3; }
shoot_wl() { grim "$1"; }
click_wl() {
  python3 "$here/vpointer.py" move "$1" "$2" sleep 0.2 click left hold 2 &
  pids+=($!)
}
escape_wl() { python3 "$here/vpointer.py" move 640 600 click left >/dev/null 2>&1; sleep 0.3; }

case $host in
  xfce)
    xfce_panel "$size"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$shots/display-$size" >"$shots/xvfb-$size.log" 2>&1 &
    pids+=($!)
    until_true 50 test -s "$shots/display-$size" || { echo "FAIL: Xvfb did not start"; exit 1; }
    export DISPLAY=:$(cat "$shots/display-$size") GDK_BACKEND=x11
    close_menu=escape_x
    xfce4-panel --disable-wm-check >"$shots/panel-$size.log" 2>&1 &
    pids+=($!)
    until_true 100 has_name org.kde.StatusNotifierWatcher || { echo "FAIL: no watcher at $size px"; exit 1; }
    for state in "${states[@]}"; do show_state "$size" "$state" "$size" shoot_x click_x; done
    ;;
  waybar)
    mkdir -p "$XDG_CONFIG_HOME/sway" "$XDG_CONFIG_HOME/waybar"
    printf 'output HEADLESS-1 resolution 1280x800 position 0 0 bg #202020 solid_color\ndefault_border none\nbar swaybar_command waybar\n' \
      >"$XDG_CONFIG_HOME/sway/config"
    printf '{ "layer": "top", "position": "top", "height": 24, "modules-left": [], "modules-center": [],\n  "modules-right": ["tray"], "tray": { "icon-size": 22, "spacing": 4 } }\n' \
      >"$XDG_CONFIG_HOME/waybar/config"
    printf '* { font-family: sans-serif; font-size: 12px; min-height: 0; }\nwindow#waybar { background: #dddddd; }\n' \
      >"$XDG_CONFIG_HOME/waybar/style.css"
    export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1
    sway >"$shots/sway.log" 2>&1 &
    pids+=($!)
    until_true 100 bash -c 'ls "$XDG_RUNTIME_DIR"/wayland-* | grep -qv lock' || { echo "FAIL: sway did not start"; exit 1; }
    WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-* | grep -v lock | head -1)")
    export WAYLAND_DISPLAY
    until_true 100 has_name org.kde.StatusNotifierWatcher || { echo "FAIL: Waybar's watcher never came"; exit 1; }
    close_menu=escape_wl
    for state in "${states[@]}"; do show_state 24 "$state" 24 shoot_wl click_wl; done
    swaymsg exit >/dev/null 2>&1
    ;;
esac
exit $((failures > 0))
