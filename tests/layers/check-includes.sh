#!/usr/bin/env bash
# Fails when a source file includes a header of a layer that is not below its own: the include graph
# must run one way, as the link graph does. Ranks follow the folders, bottom first.
set -euo pipefail
root="${1:-$(dirname "$0")/../..}"
cd "$root"
ranks=(model json platform codex controls evaluation monitor tile menu tray platform/linux app)
rank_of() {
  local folder="$1" index
  for index in "${!ranks[@]}"; do
    if [ "${ranks[$index]}" = "$folder" ]; then echo "$index"; return; fi
  done
  echo -1
}
# The layer of a path: platform/linux/... is the backend, otherwise the first folder.
layer_of() {
  case "$1" in
    platform/linux/*) echo platform/linux ;;
    *) echo "${1%%/*}" ;;
  esac
}
# The backend's rooms are its sub-folders; every other layer is one flat folder.
depth_of() {
  case "$1" in
    platform/linux) ;;
    *) echo "-maxdepth 1" ;;
  esac
}
failures=0
for own in "${ranks[@]}"; do
  [ -d "$own" ] || continue
  own_rank=$(rank_of "$own")
  while IFS= read -r file; do
    [ "$(layer_of "$file")" = "$own" ] || continue
    while IFS= read -r included; do
      target=$(layer_of "$included")
      target_rank=$(rank_of "$target")
      [ "$target_rank" -eq -1 ] && continue
      [ "$target" = "$own" ] && continue
      # Interfaces may be used by the backend that implements them.
      if [ "$target_rank" -ge "$own_rank" ]; then
        echo "$file includes $included: $target is not below $own"
        failures=$((failures + 1))
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done < <(find "$own" $(depth_of "$own") -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) reach up the layers"
  exit 1
fi
echo "every include reaches only down the layers"
