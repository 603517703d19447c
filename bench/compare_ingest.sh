#!/usr/bin/env bash
# Reads one generated rollout of about 100 MB three ways and prints MB per CPU second for each:
# Lifecycle::ingest (the benchmark, one core), `jq -c '.type'`, and Python json-loading each line.
# Usage: bash bench/compare_ingest.sh [build folder, default build-rel]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-rel}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_ingest >/dev/null
mkdir -p bench/out
rollout=bench/out/rollout.jsonl
"$build/bench/bench_ingest" --write-rollout="$rollout"
report=$("$build/bench/bench_ingest" --rollout="$rollout" --benchmark_filter=ingestRollout --benchmark_format=json \
  2>/dev/null)

python3 - "$rollout" "$report" <<'PY'
import json, os, resource, subprocess, sys

rollout, report = sys.argv[1], json.loads(sys.argv[2])
size = os.path.getsize(rollout)

def best_seconds(command):
    """CPU seconds (user + system) of the best of three runs, the file already in the page cache. CPU
    time, like the benchmark's rate, so that other load on the machine skews the comparison least."""
    best = None
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        spent = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = spent if best is None else min(best, spent)
    return best

loader = 'import json, sys\nfor line in open(sys.argv[1], "rb"): json.loads(line)'
jq = size / best_seconds(["jq", "-c", ".type", rollout]) / 1e6
python = size / best_seconds([sys.executable, "-c", loader, rollout]) / 1e6

print(f"rollout: {size / 1e6:.1f} MB on {report['context'].get('num_cpus', '?')} CPUs")
for run in report["benchmarks"]:
    rate = run["bytes_per_second"] / 1e6
    name = run["name"].split("/min_time")[0]
    print(f"{name:<30} {rate:8.0f} MB/s  {rate / jq:5.1f}x jq")
print(f"{'jq -c .type':<30} {jq:8.0f} MB/s")
print(f"{'python3 json.loads per line':<30} {python:8.0f} MB/s")
PY
