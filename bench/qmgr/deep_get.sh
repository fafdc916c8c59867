#!/usr/bin/env bash
# Gets past the ring against gets from it: rates of WendmarkNative's receiver on a queue filled
# past its ring (the oldest messages lie in the overflow) and on one that the ring holds, run in
# turn, with the ratio taken pair by pair; prints each pair and the medians.
#   bench/qmgr/deep_get.sh [BIN_DIR] [RUNS] [CORES] -- RECEIVER_ARGS...
#     e.g. bench/qmgr/deep_get.sh build/bin 5 0-3 -- -r 1 100 -xi 200000
#          bench/qmgr/deep_get.sh build/bin 5 0-3 -- -r 200000 100
# The receiver must take at most 200000 messages: the deep fill (600000 of 100 bytes) spills
# about 220000 into the overflow, and the shallow fill is 200000, all in the ring.
set -euo pipefail
bin=${1:-build/bin} runs=${2:-5} cores=${3:-0-3}
shift 3 || true
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || set -- -r 1 100 -xi 200000
bin=$(cd "$bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate() { # FILL -> the receiver's messages per second on a fresh store filled with FILL messages
  local dir="$work/store"
  rm -rf "$dir" && mkdir -p "$dir"
  WENDMARK_QM_DIR=$dir "$bin/wendmark-queues" create '.\q' >/dev/null
  WENDMARK_QM_DIR=$dir taskset -c "$cores" "$bin/WendmarkNative" -se "$1" 100 -q '.\q' >/dev/null 2>&1
  WENDMARK_QM_DIR=$dir taskset -c "$cores" "$bin/WendmarkNative" "${receiver[@]}" -q '.\q' 2>/dev/null |
    awk '/^Benchmark:/ { print $2 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

receiver=("$@")
deep=() shallow=() ratios=()
for ((i = 0; i < runs; ++i)); do
  d=$(rate 600000) s=$(rate 200000)
  r=$(awk -v d="$d" -v s="$s" 'BEGIN { printf "%.3f", d / s }')
  printf 'run %d: past the ring %s/s, from the ring %s/s, ratio %s\n' "$i" "$d" "$s" "$r"
  deep+=("$d") shallow+=("$s") ratios+=("$r")
done
printf 'median: past the ring %s/s, from the ring %s/s, ratio %s\n' \
  "$(printf '%s\n' "${deep[@]}" | median)" "$(printf '%s\n' "${shallow[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)"
