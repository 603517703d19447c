#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, warnings as errors) over the program's sources, every layer, with
# a configured build's compile_commands.json, in parallel. Tests and benchmarks are left out: there the
# performance checks would ask for copies to be avoided where clarity matters more, and clang-tidy 14's
# front end does not yet accept some C++20 the tests use (structured bindings captured by lambdas).
# Usage: bash scripts/check-tidy.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
# Generated headers must exist before their includers can be read.
cmake --build "$build" --target glowmark_platform_backend >/dev/null
root=$(pwd)
run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet \
  "^$root/(model|json|codex|controls|evaluation|monitor|tile|menu|tray|app|platform)/.*\.cpp$"
