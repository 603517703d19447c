#!/usr/bin/env bash
# The installed icon must be the tile the program shows: the 128 px icon the build drew is byte for byte
# the idle tile that `glowmark --fixture idle --snapshot` writes.
# Usage: icon-is-the-tile.sh GLOWMARK ICON
set -euo pipefail
program=$1
icon=$2
temp=$(mktemp -d)
trap 'rm -rf "$temp"' EXIT
env -i PATH=/usr/bin:/bin HOME="$temp" "$program" --fixture idle --snapshot "$temp/tile.png" >/dev/null
cmp "$temp/tile.png" "$icon"
