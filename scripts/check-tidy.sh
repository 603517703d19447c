#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, warnings as errors) over the program's sources, every layer, with
# a configured build's compile_commands.json, in parallel. Tests and benchmarks are left out: there the
# performance checks would ask for copies to be avoided where clarity matters more, and clang-tidy 14's
# front end does not yet accept some C++20 the tests use (structured bindings captured by lambdas).
# Usage: bash scripts/check-tidy.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bash scripts/install-deps.sh --tidy
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
# Generated headers must exist before their includers can be read.
cmake --build "$build" --target glowmark_platform_backend >/dev/null
# Every layer's folder, from the one list of layers (cmake/layers.txt; indented lines are rooms inside them),
# and this tree's path, as regular expressions.
folders=$(sed -n 's|^\([^[:space:]#/][^[:space:]#/]*\).*|\1|p' cmake/layers.txt | sort -u | paste -sd'|')
root=$(pwd | sed 's/[].[^$*+?(){}|\\]/\\&/g')
# Headers are checked where a source includes them: every header of ours, at any depth (the backend's
# rooms are sub-folders), and none of the build's generated ones or the system's.
run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet -header-filter="^$root/($folders)/.*\.h$" \
  "^$root/($folders)/.*\.cpp$"
