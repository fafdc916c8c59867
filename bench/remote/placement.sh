#!/usr/bin/env bash
# WendmarkRemote beside its request/reply anchor at chosen placements of the two sides: the
# gateway and the anchor's server on one processor list, WendmarkRemote and the anchor's
# clients on another. Each row runs ours and the anchor in turn REPEAT times and prints the
# medians of both and of the ratio ours/anchor taken run by run.
#   bench/remote/placement.sh [--build DIR] [--repeat N] [--count N] [--rows LIST]
#                             [--anchor-option OPTION]... GATEWAY_CPUS/CLIENT_CPUS...
#     --build DIR      the build folder whose bin/ holds the programs (default build)
#     --repeat N       runs per row (default 5)
#     --count N        messages (and exchanges) per thread (default 20000)
#     --rows LIST      of r8 se8 r1 se1 (default all four): -r or -se with -t 8 or -t 1
#     --anchor-option  passed on to compare_reqreply (--processes, --spin)
# e.g. bench/remote/placement.sh 4-11/4-11 4-7/8-11. Receives come from the express ring: the
# queue's ring is made large enough for every message of a row, and filled by WendmarkNative.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

build=build repeat=5 count=20000 rows='r8 se8 r1 se1' anchor_options=() placements=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --count) count=$2; shift ;;
    --rows) rows=$2; shift ;;
    --anchor-option) anchor_options+=("$2"); shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    */*) placements+=("$1") ;;
    *) echo "placement: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#placements[@]} -gt 0 ] || { echo "placement: name at least one GATEWAY_CPUS/CLIENT_CPUS" >&2; exit 2; }
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "placement: $build/bin is missing; build first" >&2; exit 1; }
. "$top/scripts/programs.sh"
require_programs placement "$bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-placement.XXXXXX")
gateway_pid=''
stop_gateway() {
  [ -n "$gateway_pid" ] || return 0
  kill -TERM "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=''
}
trap 'stop_gateway; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

queue='.\placement'
export WENDMARK_QM_DIR=$work/store RV_TIMEOUT=600
"$bin/wendmark-queues" create --ring-bytes 64M "$queue" >/dev/null

rate_of() { # LOG: the rate a program or the anchor printed
  sed -n 's/^Benchmark:[[:space:]]*\([0-9.][0-9.]*\) messages per second.*/\1/p; s/^rate \([0-9.][0-9.]*\) .*/\1/p' "$1" |
    head -n 1
}

ours() { # MODE THREADS CLIENT_CPUS
  "$bin/wendmark-queues" purge "$queue" >/dev/null
  if [ "$1" = r ]; then
    taskset -c "$3" "$bin/WendmarkNative" -se $((count * $2)) 100 -q "$queue" >"$work/fill.log" 2>&1
  fi
  taskset -c "$3" "$bin/WendmarkRemote" "-$1" "$count" 100 -q "$queue" -t "$2" >"$work/run.log" 2>&1 ||
    { sed 's/^/  | /' "$work/run.log" >&2; return 1; }
  rate_of "$work/run.log"
}

anchor() { # MODE THREADS GATEWAY_CPUS CLIENT_CPUS: the request and reply sizes of ours on the wire
  local sizes='--request 260 --reply 240'
  [ "$1" = se ] && sizes='--request 288 --reply 40'
  # shellcheck disable=SC2086
  "$bin/compare_reqreply" --connections "$2" --exchanges "$count" $sizes --server-cpus "$3" --client-cpus "$4" \
    "${anchor_options[@]}" >"$work/anchor.log" 2>&1 || { sed 's/^/  | /' "$work/anchor.log" >&2; return 1; }
  rate_of "$work/anchor.log"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-12s %-5s %12s %12s %8s\n' placement row ours anchor ratio
for placement in "${placements[@]}"; do
  gateway_cpus=${placement%/*} client_cpus=${placement#*/}
  export -n RV_DEFAULT_GW RV_DEFAULT_PORT 2>/dev/null || true
  use_gateway placement "$bin" "$top/gateway/accounts.example" "$work/gateway.log"
  taskset -a -p -c "$gateway_cpus" "$gateway_pid" >/dev/null
  for row in $rows; do
    mode=${row%[0-9]} threads=${row##*[a-z]}
    : >"$work/ours" && : >"$work/anchor" && : >"$work/ratio"
    for _ in $(seq "$repeat"); do
      a=$(ours "$mode" "$threads" "$client_cpus")
      b=$(anchor "$mode" "$threads" "$gateway_cpus" "$client_cpus")
      echo "$a" >>"$work/ours" && echo "$b" >>"$work/anchor"
      awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f\n", a / b}' >>"$work/ratio"
    done
    printf '%-12s %-5s %12.0f %12.0f %8.3f\n' "$placement" "$row" "$(median <"$work/ours")" \
      "$(median <"$work/anchor")" "$(median <"$work/ratio")"
  done
  stop_gateway
done
