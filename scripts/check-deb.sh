#!/usr/bin/env bash
# Checks a built Debian package the way a user meets it: lintian, then install it with apt's dependency
# resolution, run the installed program from PATH, validate what it installed, remove it and make sure
# nothing of it is left. Needs root or sudo; installs its tools (scripts/install-deps.sh --package-checks).
# Usage: scripts/check-deb.sh build-deb/glowmark_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
bash "$(dirname "$0")/install-deps.sh" --package-checks
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() { echo "check-deb: $*" >&2; exit 1; }

id=local.glowmark.Glowmark
version=$(dpkg-deb --field "$deb" Version)

echo "-- lintian"
lintian --allow-root --display-info --fail-on error "$deb"

if dpkg-query -W glowmark >/dev/null 2>&1; then fail "glowmark is already installed; remove it first"; fi

# The system folders a package may write to, minus the package manager's records, caches and logs.
list_files() {
  find /usr /etc /opt /var -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
    -o -path /var/log -o -path /var/tmp \) -prune -o -print | sort
}
before=$(mktemp)
after=$(mktemp)
home=$(mktemp -d)
installed_here=false
cleanup() {
  # A failed check must not leave the package installed.
  if $installed_here && dpkg-query -W glowmark >/dev/null 2>&1; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq glowmark >/dev/null 2>&1 || true
  fi
  rm -rf "$before" "$after" "$home"
}
trap cleanup EXIT
list_files > "$before"

echo "-- install $deb"
installed_here=true
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
[ "$(command -v glowmark)" = /usr/bin/glowmark ] || fail "glowmark is not /usr/bin/glowmark on PATH"

echo "-- run from PATH with a fresh HOME"
run() { env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 "$@"; }
[ "$(run glowmark --version)" = "glowmark $version" ] || fail "--version does not print glowmark $version"
probe=$(run glowmark --probe)
echo "$probe"
[[ "$probe" == "Status: "* ]] || fail "--probe printed no status"
[ -z "$(ls -A "$home")" ] || fail "--version or --probe wrote into HOME: $(ls -A "$home")"
# A monitoring launch registers start at login: the installed program names the bare command, a copy
# elsewhere its own path.
run glowmark --snapshot "$home/tile.png" >/dev/null
grep -qx 'Exec=glowmark' "$home/.config/autostart/$id.desktop" || fail "installed autostart entry: not Exec=glowmark"
rm -rf "${home:?}"/.config
mkdir "$home/elsewhere" && cp /usr/bin/glowmark "$home/elsewhere/"
run "$home/elsewhere/glowmark" --snapshot "$home/tile.png" >/dev/null
grep -qx "Exec=\"$home/elsewhere/glowmark\"" "$home/.config/autostart/$id.desktop" ||
  fail "autostart entry of a copy outside the install location does not name its path"

echo "-- validate the installed files"
desktop-file-validate "/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "/usr/share/metainfo/$id.metainfo.xml"
# Software centres list what the system's AppStream pool holds: the installed component with its icon.
appstreamcli get "$id" | grep -qx "Icon: $id" || fail "the AppStream pool does not list $id with its icon"
for size in 16 22 24 32 48 64 128 256; do
  [ "$(file -b "/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")" = \
    "PNG image data, $size x $size, 8-bit/color RGBA, non-interlaced" ] || fail "icon ${size}x${size} missing or wrong"
done
grep -q '<svg' "/usr/share/icons/hicolor/scalable/apps/$id.svg" || fail "scalable icon missing"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/glowmark.1.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
MANWIDTH=80 man -l /usr/share/man/man1/glowmark.1.gz | grep -q -- '--probe' || fail "the manual page does not render"

echo "-- remove"
installed=$(dpkg -L glowmark)
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq glowmark >/dev/null
dpkg-query -W glowmark >/dev/null 2>&1 && fail "glowmark is still known to dpkg after purge"
while read -r path; do
  [ "$path" = /. ] && continue
  if [ -e "$path" ] && ! grep -qxF "$path" "$before"; then fail "left behind: $path"; fi
done <<< "$installed"
list_files > "$after"
# New paths that no package owns are left-overs (dependencies apt pulled in may stay, and own their files).
leftovers=""
while read -r path; do
  case "$path" in */icon-theme.cache | */mimeinfo.cache | */desktop.*.cache) continue ;; esac
  dpkg -S "$path" >/dev/null 2>&1 || leftovers+="$path"$'\n'
done < <(comm -13 "$before" "$after")
[ -z "$leftovers" ] || fail "left behind after purge:"$'\n'"$leftovers"
echo "check-deb: $deb installs, runs, validates and removes cleanly"
