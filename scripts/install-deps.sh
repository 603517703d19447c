#!/usr/bin/env bash
# Installs the Debian 12 packages Glowmark needs. With no argument: what building and running the program
# need. Each script that needs more asks for its group before it runs, so that every CI step works on a
# fresh machine: --format the formatter (scripts/check-format.sh), --test the test and benchmark tools
# (scripts/test.sh), --tidy clang-tidy (scripts/check-tidy.sh), --fuzz clang with libFuzzer
# (tests/fuzz/run.sh), --package what scripts/build-deb.sh needs, --package-checks the tools
# scripts/check-deb.sh checks the package with. Does nothing, and needs no root, when everything asked for
# is installed already.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Building, and running: the fonts, the sound theme, the settings schemas and the desktop's accessibility
# bus launcher and registry are the program's own needs.
packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libsimdjson-dev nlohmann-json3-dev
  libglib2.0-dev libcairo2-dev libpango1.0-dev libicu-dev libcanberra-dev libx11-dev libdbus-1-dev zlib1g-dev
  fontconfig fonts-inter sound-theme-freedesktop gsettings-desktop-schemas
  at-spi2-core
)
for group in "$@"; do
  case "$group" in
    --format) packages+=(clang-format) ;;
    # clang-tidy-14 brings run-clang-tidy-14 and the Python it runs on.
    --tidy) packages+=(clang-tidy) ;;
    # libFuzzer's runtime and the sanitizers' for clang.
    --fuzz) packages+=(clang libclang-rt-14-dev libfuzzer-14-dev) ;;
    --test)
      packages+=(
        libgtest-dev libgmock-dev libbenchmark-dev
        sqlite3 libglib2.0-bin fonts-dejavu-core
        dbus dbus-x11 jq python3 procps
        # The accessibility end-to-end tests: an X server of their own and a GTK 3 window driven from Python.
        xvfb python3-gi gir1.2-gtk-3.0 libgtk-3-0
        # Going to a chat: a window manager that follows EWMH, terminals to raise and a tool to ask it.
        openbox xterm xdotool
        # The tests that drive the real Codex CLI: npm installs it into the build tree, its TUI runs in tmux.
        tmux
        # The menu library tray hosts use (the menu tests read the program's menu through it), and a
        # desktop tray to measure against (xfce4-panel, bench/tray_pulse.sh) with a heap profiler.
        libdbusmenu-glib-dev xfce4-panel heaptrack
        # The tile in real tray hosts (tests/hosts/run.sh): screenshots and clicks on X, and Waybar in sway.
        imagemagick xdotool x11-utils sway waybar grim swaybg
      )
      # A machine that already has node and npm (from another source, whose nodejs ships npm) keeps them.
      if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
      ;;
    --package) packages+=(debhelper dpkg-dev) ;;
    --package-checks) packages+=(lintian desktop-file-utils appstream man-db file) ;;
    *)
      echo "install-deps.sh: unknown group '$group' (--format, --test, --tidy, --fuzz, --package, --package-checks)" >&2
      exit 2
      ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
