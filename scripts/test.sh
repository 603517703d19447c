#!/usr/bin/env bash
# Installs the test tools, builds everything and runs the whole test suite through CTest. Warnings are
# errors under CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
# Asked for explicitly: a build folder first configured without the test tools has them off.
cmake -S . -B build -G Ninja -DGLOWMARK_WERROR=$werror -DBUILD_TESTING=ON -DGLOWMARK_BENCH=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
