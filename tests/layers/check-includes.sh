#!/usr/bin/env bash
# Fails when a source file includes a header of a layer that is not below its own, or, inside a layer with
# rooms, of a room that is not below its own: the include graph must run one way, as the link graph does.
# The ranks are cmake/layers.txt's, bottom first; a source in a room the list does not name fails too.
# Usage: check-includes.sh [tree to check, default this repository]
set -euo pipefail
list="$(cd "$(dirname "$0")/../.." && pwd)/cmake/layers.txt"
root="${1:-$(dirname "$0")/../..}"
cd "$root"

# The units the rule ranks, bottom first: every layer without rooms, and in the place of a layer with rooms,
# its rooms ("platform/linux/loop"), which its own line leaves out once its rooms are known.
units=()
declare -A rank has_rooms
layer=""
while IFS= read -r line; do
  line="${line%%#*}"
  name="${line//[[:space:]]/}"
  [ -n "$name" ] || continue
  if [[ "$line" =~ ^[[:space:]] ]]; then
    [ -n "$layer" ] || { echo "$list: room $name comes before any layer" >&2; exit 2; }
    has_rooms[$layer]=1
    units+=("$layer/$name")
  else
    layer="$name"
    units+=("$layer")
  fi
done < "$list"
listed=("${units[@]}")
units=()
for unit in "${listed[@]}"; do
  [ -n "${has_rooms[$unit]:-}" ] || units+=("$unit")
done
for index in "${!units[@]}"; do rank[${units[$index]}]=$index; done

# The unit a path belongs to, left in $unit_found (no subshell: this runs for every include): its deepest
# listed layer, or that layer's room. Empty for a path outside every layer, "?" for one in a layer with
# rooms but in none of them.
unit_of() {
  local path="$1" best="" unit layer room
  for unit in "${units[@]}"; do
    case "$path" in "$unit"/*) [ ${#unit} -gt ${#best} ] && best="$unit" ;; esac
  done
  for layer in "${!has_rooms[@]}"; do
    case "$path" in
      "$layer"/*)
        if [ ${#layer} -gt ${#best} ]; then
          room="${path#"$layer"/}"
          if [[ "$room" == */* ]] && [ -n "${rank[$layer/${room%%/*}]:-}" ]; then
            best="$layer/${room%%/*}"
          else
            best="?"
          fi
        fi
        ;;
    esac
  done
  unit_found="$best"
}

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}
folders=()
for unit in "${units[@]}"; do
  top="${unit%%/*}"
  [ -d "$top" ] && [[ " ${folders[*]} " != *" $top "* ]] && folders+=("$top")
done
while IFS= read -r file; do
  unit_of "$file"
  own="$unit_found"
  [ -n "$own" ] || continue
  if [ "$own" = "?" ]; then
    fail "$file sits in no room that cmake/layers.txt lists; add its folder there, in its place in the order"
    continue
  fi
  while IFS= read -r included; do
    unit_of "$included"
    target="$unit_found"
    [ -n "$target" ] || continue
    [ "$target" = "$own" ] && continue
    if [ "$target" = "?" ]; then
      fail "$file includes $included, which sits in no room that cmake/layers.txt lists"
    elif [ "${rank[$target]}" -ge "${rank[$own]}" ]; then
      fail "$file includes $included: $target is not below $own"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <([ ${#folders[@]} -eq 0 ] || find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) reach up the layers or sit outside them"
  exit 1
fi
echo "every include reaches only down the layers"
