#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Glowmark needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  clang clang-format clang-tidy libclang-rt-14-dev libfuzzer-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libsqlite3-dev sqlite3 libsimdjson-dev nlohmann-json3-dev \
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas \
  libcairo2-dev libpango1.0-dev fontconfig fonts-inter fonts-dejavu-core \
  libicu-dev libcanberra-dev sound-theme-freedesktop \
  dbus dbus-x11 jq python3 procps >/dev/null
# Accessibility: the desktop's accessibility bus launcher and registry, and for the end-to-end tests an X
# server of their own and a GTK 3 window driven from Python.
$SUDO apt-get install -y -qq --no-install-recommends \
  at-spi2-core xvfb python3-gi gir1.2-gtk-3.0 libgtk-3-0 >/dev/null
# The tests that drive the real Codex CLI: npm installs it into the build tree, and its TUI runs in tmux.
# A machine that already has node and npm (from another source, whose nodejs ships npm) keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
$SUDO apt-get install -y -qq --no-install-recommends tmux >/dev/null
# The tile encodes its PNG with zlib (already pulled in by cairo; named for clarity).
$SUDO apt-get install -y -qq --no-install-recommends zlib1g-dev >/dev/null
# Test and benchmark tools only, not needed to build or run the program: the menu library tray hosts use
# (the menu tests read the program's menu through it), and a desktop tray to measure against (Xvfb,
# xfce4-panel with its status tray plugin, bench/tray_pulse.sh) with a heap profiler (heaptrack).
$SUDO apt-get install -y -qq --no-install-recommends \
  libdbusmenu-glib-dev xvfb xfce4-panel heaptrack >/dev/null
