#!/usr/bin/env bash
# Installs the pinned Codex CLI from npm into FOLDER (npm's cache inside it too), for the tests that drive
# the real CLI. Without node and npm it installs nothing and those tests skip themselves.
set -euo pipefail
folder=$1
version=0.177.3
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "node or npm is missing: the tests with the real Codex CLI will be skipped"
  exit 0
fi
cli="$folder/node_modules/.bin/codex"
if [ -x "$cli" ] && [ "$("$cli" --version 2>/dev/null)" = "codex-cli $version" ]; then exit 0; fi
mkdir -p "$folder"
npm install --prefix "$folder" --cache "$folder/npm-cache" --no-audit --no-fund --loglevel=error \
  "@openai/codex@$version"
"$cli" --version
