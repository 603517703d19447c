#!/usr/bin/env bash
# What the machine's process events cost two builds of the real program, side by side in one run: each
# runs in monitoring mode with `--evidence` and an empty home, and for each phase the script reports its
# context switches (voluntary + involuntary) and CPU time over the same seconds. Phases: the machine as it
# is, plus a loop of forks that do not exec, plus a loop of forks that exec /bin/true. Exec events reach
# the program only where the kernel lets it join the process connector (root on most kernels), and only
# in the first PID namespace, so this runs in the machine's own.
#
#   bash bench/exec_wakeups.sh BEFORE_GLOWMARK AFTER_GLOWMARK [SECONDS]
set -euo pipefail
[[ $# -ge 2 && -x $1 && -x $2 ]] || { echo "usage: $0 BEFORE_GLOWMARK AFTER_GLOWMARK [SECONDS]" >&2; exit 1; }
seconds=${3:-10}
programs=("$(realpath "$1")" "$(realpath "$2")")
labels=(before after)
temp=$(mktemp -d)
pids=()
load=
cleanup() {
  [[ -n $load ]] && kill "$load" 2>/dev/null && wait "$load" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$temp"
}
trap cleanup EXIT

for index in 0 1; do
  home=$temp/home$index
  mkdir -p "$home" "$temp/out$index"
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "${programs[$index]}" --evidence "$temp/out$index/glowmark" \
    >"$temp/log$index" 2>&1 &
  pids+=($!)
done
for index in 0 1; do
  for _ in $(seq 200); do [[ -s $temp/out$index/glowmark.json ]] && break; sleep 0.05; done
  [[ -s $temp/out$index/glowmark.json ]] || { echo "${labels[$index]} wrote no evidence" >&2; exit 1; }
done
sleep 1  # whatever the start caused dies down

# The first netlink socket of a process is bound to its pid; protocol 11 is the connector.
connector() { awk -v pid="$1" '$2 == 11 && $3 == pid { found = 1 } END { print found ? "yes" : "no" }' /proc/net/netlink; }
# Context switches and CPU ticks (user + system) of a process.
switches() { awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { sum += $2 } END { print sum }' "/proc/$1/status"; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

echo "process connector: ${labels[0]} $(connector "${pids[0]}"), ${labels[1]} $(connector "${pids[1]}");" \
  "kernel $(uname -r); $(nproc) cores; $seconds s per phase"
printf '%-30s %14s %10s %14s %10s\n' phase "${labels[0]} switches" "CPU ms" "${labels[1]} switches" "CPU ms"
measure() {
  local phase=$1 s0 s1 t0 t1 line
  s0=($(switches "${pids[0]}") $(switches "${pids[1]}"))
  t0=($(ticks "${pids[0]}") $(ticks "${pids[1]}"))
  sleep "$seconds"
  s1=($(switches "${pids[0]}") $(switches "${pids[1]}"))
  t1=($(ticks "${pids[0]}") $(ticks "${pids[1]}"))
  line=$(printf '%-30s' "$phase")
  for index in 0 1; do
    line+=$(printf ' %14d %10d' $((s1[index] - s0[index])) $(((t1[index] - t0[index]) * 1000 / hz)))
  done
  echo "$line"
}

measure "machine as it is"
bash -c 'while :; do ( : ); done' &
load=$!
measure "+ forks without exec"
kill "$load"; wait "$load" 2>/dev/null || true
bash -c 'while :; do /bin/true; done' &
load=$!
measure "+ forks that exec /bin/true"
kill "$load"; wait "$load" 2>/dev/null || true
load=
