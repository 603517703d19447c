#!/usr/bin/env bash
# Builds the Debian package from this tree and leaves it in the folder given as $1 (default: build-deb),
# printing its path. Installs what the build needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-build-deb}")
bash scripts/install-deps.sh --package

# dpkg-buildpackage writes its results beside the source folder and debhelper works inside debian/, so
# the build runs in a copy: the files git would commit, new ones included, never build folders.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/glowmark"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done |
    tar -c --null --no-recursion -T - -f - | tar -x -C "$work/glowmark"
else
  tar -c --exclude='./build*' -f - . | tar -x -C "$work/glowmark"
fi

# One compile of the program alone, on every core; scripts/test.sh runs the suite.
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
(cd "$work/glowmark" && dpkg-buildpackage --build=binary --no-sign)

mkdir -p "$out"
rm -f "$out"/glowmark*_*.deb "$out"/glowmark_*.buildinfo "$out"/glowmark_*.changes
shopt -s nullglob
for result in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do cp "$result" "$out"/; done
echo "Debian package: $(ls "$out"/glowmark_*.deb)"
