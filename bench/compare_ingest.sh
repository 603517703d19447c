#!/usr/bin/env bash
# Reads one generated rollout of about 100 MB three ways and prints MB/s for each: Lifecycle::ingest
# (the benchmark, one core), `jq -c '.type'`, and Python json-loading each line.
# Usage: bash bench/compare_ingest.sh [build folder, default build-rel]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_ingest >/dev/null
mkdir -p bench/out
rollout=bench/out/rollout.jsonl
"$build/bench/bench_ingest" --write-rollout="$rollout"
bytes=$(stat -c %s "$rollout")

# Seconds a command takes, best of three, with the file already in the page cache.
seconds() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" \
      "$(python3 -c "print($end - $start)")" "$best")
  done
  echo "$best"
}

json=$("$build/bench/bench_ingest" --rollout="$rollout" --benchmark_filter='ingestRollout' \
  --benchmark_format=json 2>/dev/null)
jq_s=$(seconds jq -c '.type' "$rollout")
py_s=$(seconds python3 -c 'import json, sys
for line in open(sys.argv[1], "rb"): json.loads(line)' "$rollout")

python3 - "$bytes" "$jq_s" "$py_s" "$json" <<'PY'
import json, sys
size, jq_s, py_s = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
report = json.loads(sys.argv[4])
jq = size / jq_s / 1e6
print(f"rollout: {size / 1e6:.1f} MB, {report['context'].get('num_cpus', '?')} CPUs")
for run in report["benchmarks"]:
    mb = run["bytes_per_second"] / 1e6
    print(f"{run['name'].split('/min_time')[0]:<28} {mb:8.0f} MB/s  ({mb / jq:.1f}x jq)")
print(f"{'jq -c .type':<28} {jq:8.0f} MB/s")
print(f"{'python3 json.loads per line':<28} {size / py_s / 1e6:8.0f} MB/s")
PY
