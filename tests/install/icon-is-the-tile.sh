#!/usr/bin/env bash
# The installed icons must be the tile as the tray shows it, without the word: the application's icon is
# the idle state's icon at every size, and never the 128 px tile with its word that
# `glowmark --fixture idle --snapshot` writes (a launcher icon that says "Ready" would always say it).
# That the state icons are the tray's own pixels is checked against the running program in TrayTest.
# Usage: icon-is-the-tile.sh GLOWMARK ICON_FOLDER APP_ID
set -euo pipefail
program=$1
icons=$2
id=$3
temp=$(mktemp -d)
trap 'rm -rf "$temp"' EXIT
for size in 16 22 24 32 48 64 128 256; do
  for state in idle working waiting unavailable; do
    [ -s "$icons/${size}x${size}/$id-$state.png" ] || { echo "no $state icon at $size px"; exit 1; }
  done
  cmp "$icons/${size}x${size}/$id.png" "$icons/${size}x${size}/$id-idle.png"
done
for state in "" -idle -working -waiting -unavailable; do
  grep -q '<svg' "$icons/scalable/$id$state.svg" || { echo "no scalable icon $id$state"; exit 1; }
done
env -i PATH=/usr/bin:/bin HOME="$temp" "$program" --fixture idle --snapshot "$temp/tile.png" >/dev/null
if cmp -s "$temp/tile.png" "$icons/128x128/$id.png"; then
  echo "the application's icon is the tile with its word"
  exit 1
fi
