#!/usr/bin/env bash
# Fails when a project source file differs from what clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --format
files=$(git ls-files '*.cpp' '*.h')
[ -z "$files" ] && exit 0
clang-format --dry-run --Werror $files
