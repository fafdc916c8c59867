#!/usr/bin/env bash
# WendmarkRemote with large bodies beside the bare request/reply of the same frames, taking turns:
# the gateway pinned to one core, the client to another, the anchor's two processes to both.
#   bench/remote/large_frames.sh [--build DIR] [--base DIR] [--cores GATEWAY,CLIENT] [--repeat N] -se|-r SIZE COUNT
#     --build DIR  the build folder whose bin/ holds the programs (default build)
#     --base DIR   a second build folder, run in turn with the first on a gateway of its own
#     --cores G,C  the gateway's and the client's core (default 12,13)
#     --repeat N   rounds (default 5)
# A send's frame is SIZE + 188 bytes with a 40-byte reply; a receive's request is 260 bytes and
# its reply SIZE + 140. Every round purges the queue first; a receive's queue is filled by
# WendmarkNative beforehand. Prints each round's rates (messages per second) and ratios, then
# their medians.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=build base='' cores=12,13 repeat=5
while [ $# -gt 3 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --base) base=$2; shift 2 ;;
  --cores) cores=$2; shift 2 ;;
  --repeat) repeat=$2; shift 2 ;;
  *) break ;;
  esac
done
[ $# -eq 3 ] || { sed -n '4,8p' "$0" >&2; exit 2; }
mode=$1 size=$2 count=$3
case $mode in
-se) request=$((size + 188)) reply=40 ;;
-r) request=260 reply=$((size + 140)) ;;
*) echo "large_frames: -se or -r, not $mode" >&2; exit 2 ;;
esac
gatewayCore=${cores%,*} clientCore=${cores#*,}
work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-large.XXXXXX")
pids=''
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
queue='.\bench'
export RV_DEFAULT_GW=127.0.0.1 RV_TIMEOUT=3600

# start_gateway NAME BIN: a gateway of BIN over the store NAME; its port in port_NAME.
start_gateway() {
  export WENDMARK_QM_DIR=$work/$1
  "$2/wendmark-queues" create "$queue" >/dev/null
  taskset -c "$gatewayCore" "$2/wendmark-gateway" --accounts "$top/gateway/accounts.example" \
    --listen 127.0.0.1:0 >/dev/null 2>"$work/$1.log" &
  pids="$pids $!"
  for _ in $(seq 100); do grep -q "listening on" "$work/$1.log" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$1.log")
  [ -n "$port" ] || { echo "large_frames: the gateway did not start:" >&2; cat "$work/$1.log" >&2; exit 1; }
  eval "port_$1=$port"
}

rate() { sed -n 's/^Benchmark:[[:space:]]*\([0-9.][0-9.]*\) messages per second.*/\1/p; s/^rate \([0-9.][0-9.]*\) .*/\1/p' "$1" | head -n 1; }

# remote NAME BIN PORT: one WendmarkRemote run on a purged (for -r: refilled) queue; its rate.
remote() {
  export WENDMARK_QM_DIR=$work/$1
  "$2/wendmark-queues" purge "$queue" >/dev/null
  if [ "$mode" = -r ]; then "$2/WendmarkNative" -se "$count" "$size" -q "$queue" >/dev/null 2>&1; fi
  RV_DEFAULT_PORT=$3 taskset -c "$clientCore" "$2/WendmarkRemote" "$mode" "$count" "$size" -q "$queue" -t 1 \
    >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  rate "$work/run.log"
}

bin=$(cd "$build/bin" && pwd)
start_gateway ours "$bin"
if [ -n "$base" ]; then
  baseBin=$(cd "$base/bin" && pwd)
  start_gateway base "$baseBin"
fi
rows=$work/rows
for _ in $(seq "$repeat"); do
  row=''
  [ -z "$base" ] || row="$(remote base "$baseBin" "$port_base") "
  row="$row$(remote ours "$bin" "$port_ours")"
  taskset -c "$cores" "$bin/compare_reqreply" --connections 1 --exchanges "$count" --request "$request" \
    --reply "$reply" >"$work/anchor.log" 2>&1
  echo "$row $(rate "$work/anchor.log")" >>"$rows"
done
if [ -n "$base" ]; then
  heading="base ours anchor base/anchor ours/anchor ours/base"
  ratios='{print $1, $2, $3, $1/$3, $2/$3, $2/$1}'
else
  heading="ours anchor ours/anchor"
  ratios='{print $1, $2, $1/$2}'
fi
awk "$ratios" "$rows" >"$rows.all"
echo "$mode $size x $count, gateway on core $gatewayCore, client on core $clientCore: $heading"
cat "$rows.all"
columns=$(awk '{print NF; exit}' "$rows.all")
printf 'median:'
for k in $(seq "$columns"); do sort -g -k"$k" "$rows.all" | awk -v k="$k" '{v[NR] = $k} END {printf " %s", v[int((NR + 1) / 2)]}'; done
echo
