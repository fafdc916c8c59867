#!/usr/bin/env bash
# The comparison table in one session: WendmarkRemote, WendmarkNative and WendmarkMqi beside
# anchors of ours (bench/compare/compare_*), redis-server and their own runs at other depths or
# unit sizes, all on loopback, each row run REPEAT times with ours and the anchor taking turns.
# Prints the median and min-max of each side and of the ratio ours/anchor taken run by run (a
# pair shares the machine's mood of the moment), also as CSV.
#   bench/compare/compare.sh [--quick] [--repeat N] [--build DIR] [--csv FILE] [--no-install]
#                            [--max-depth N] [--placements 'LIST...'] [--cores LIST]... [--only REGEX]
#     --quick       few messages and one run per row: checks that every row works, end to end
#     --repeat N    runs per row (default 5; with --quick 1)
#     --build DIR   the build folder whose bin/ holds the programs and the anchors (default build)
#     --csv FILE    where the CSV goes (default compare.csv)
#     --no-install  never install redis-server; without it its rows are skipped
#     --max-depth N leaves out the rows of queues deeper than N (the anchor's 100000 at least)
#     --placements 'LIST...', --cores LIST (once or more): the CPU lists, such as 2-13, on which
#                   the remote rows run again beside their anchors (default '0-7 0-3'); a list
#                   that names a CPU this machine does not have skips its rows, saying so
#     --only REGEX  only the rows whose labels (ours, then the anchor's) match the extended REGEX
# Everything lives in a temporary directory that goes at the end (a full session needs about
# 6 GB there at its peak); every run is bounded in time, and RV_TIMEOUT is set above that bound.
# Run as root, it installs redis-server and redis-tools with apt-get when they are absent.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

quick=0 repeat='' build=build csv=compare.csv install=1 max_depth='' placements=() only=''
script_option() { # OPTION [VALUE]
  case $1 in
    --no-install) install=0 ;;
    --max-depth) max_depth=${2:?--max-depth wants a number of messages}; option_values=1 ;;
    --placements) read -ra placements <<<"${2:?--placements wants CPU lists}"; option_values=1 ;;
    --cores) placements+=("${2:?--cores wants a CPU list}"); option_values=1 ;;
    --only) only=${2:?--only wants a regular expression}; option_values=1 ;;
    *) return 1 ;;
  esac
}
. "$top/bench/options.sh"
bench_options compare 20 "$@"
[ ${#placements[@]} -gt 0 ] || placements=(0-7 0-3)
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "compare: $build/bin is missing; build first" >&2; exit 1; }
. "$top/scripts/programs.sh"
require_programs compare "$bin"
for anchor in compare_reqreply compare_stream compare_lmdb compare_mq; do
  [ -x "$bin/$anchor" ] || { echo "compare: $bin/$anchor is missing; build with BUILD_TESTING=ON" >&2; exit 1; }
done

# Messages per run (per thread for -t), and the bound on each run in seconds.
if [ "$quick" = 1 ]; then
  small=300 large=40 huge=8 deep=2000 short=2000 long=20000 pair=20000 flushed=50 limit=30
  depths='300 1000 3000 10000' depth_anchor=1000 unit=1600 ring_units=2 past=5000 wide=200
else
  small=20000 large=5000 huge=500 deep=100000 short=80000 long=1000000 pair=1000000 flushed=3000 limit=300
  depths='10000 100000 1000000 10000000' depth_anchor=100000 unit=16000 ring_units=10 past=1000000 wide=50000
fi
# depths: queued before a receiver starts, which takes depth_anchor of them at most (all of the
# anchor's); unit: gets in a large unit against units of 100, ring_units large units from a
# queue of as many messages (within the ring), one from a queue of past (beyond it); wide: 10 KiB
# messages per sender thread, far past the ring.
if [ -n "$max_depth" ]; then
  [[ $max_depth =~ ^[0-9]+$ ]] && [ "$max_depth" -ge "$depth_anchor" ] ||
    { echo "compare: --max-depth $max_depth: a number of $depth_anchor (the anchor's depth) or more" >&2; exit 2; }
  kept=''
  for depth in $depths; do [ "$depth" -gt "$max_depth" ] || kept+=" $depth"; done
  depths=$kept
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-compare.XXXXXX")
gateway_pid='' redis_pid='' receiver_pid=''
cleanup() {
  local pid
  stop_bounded
  for pid in $receiver_pid $redis_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$gateway_pid" ]; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

queue='.\bench'
deep_queue='.\bench-deep'  # a queue of its own, so that its drained overflow is no other row's free room
depth_queue='.\bench-depth'  # the same for the rows at depths up to 10^7
mqi_queue='QM\QM\bench' mqi_store_queue='QM\bench'  # WendmarkMqi's name of a store's QM\bench
who=compare
. "$top/bench/compare/rows.sh"
export RV_TIMEOUT=$((limit + 60))  # above every run's bound: a slow reply ends a run, not a wait

# ---- what the rows run; each sets $rate ---------------------------------------------------

native_store() { # a fresh store with the benchmark queue, for one WendmarkNative or WendmarkMqi run
  rm -rf "$work/native"
  export WENDMARK_QM_DIR=$work/native
  "$bin/wendmark-queues" create "$queue" "$mqi_store_queue" >/dev/null
}

gateway_backend() { # [QUEUE]
  export WENDMARK_QM_DIR=$work/gateway
  "$bin/wendmark-queues" purge "${1:-$queue}" >/dev/null
}

start_remote() {
  export WENDMARK_QM_DIR=$work/gateway
  "$bin/wendmark-queues" create "$queue" >/dev/null
  "$bin/wendmark-queues" create "$deep_queue" "$depth_queue" >/dev/null
  use_gateway compare "$bin" "$top/gateway/accounts.example" "$work/gateway.log"
}

placed=()  # the taskset prefix of the measured programs while a row runs on_cores

remote_send() { # COUNT SIZE THREADS, on an empty queue
  gateway_backend
  bounded "$work/run.log" "${placed[@]}" "$bin/WendmarkRemote" -se "$1" "$2" -q "$queue" -t "$3"
  read_rate "$work/run.log"
}

remote_receive() { # COUNT SIZE THREADS [QUEUE], from a queue the local store filled beforehand
  remote_deep $(($1 * $3)) "$1" "$2" "$3" "${4:-$queue}"
}

# remote_deep DEPTH COUNT SIZE THREADS QUEUE: THREADS receivers take COUNT each from a queue
# the local store filled with DEPTH messages beforehand.
remote_deep() {
  gateway_backend "$5"
  bounded "$work/fill.log" "$bin/WendmarkNative" -se "$1" "$3" -q "$5"
  bounded "$work/run.log" "${placed[@]}" "$bin/WendmarkRemote" -r "$2" "$3" -q "$5" -t "$4"
  read_rate "$work/run.log"
}

native_send() { # COUNT SIZE [THREADS], the senders alone
  local threads=()
  [ $# -lt 3 ] || threads=(-t "$3")
  native_store
  bounded "$work/run.log" "$bin/WendmarkNative" -se "$1" "$2" -q "$queue" "${threads[@]}"
  read_rate "$work/run.log"
}

# native_receive DEPTH PER-UNIT UNITS: a receiver of 100-byte messages from a queue filled with
# DEPTH beforehand, UNITS units of PER-UNIT gets (PER-UNIT 0: UNITS gets outside units).
native_receive() {
  native_store
  bounded "$work/fill.log" "$bin/WendmarkNative" -se "$1" 100 -q "$queue"
  if [ "$2" = 0 ]; then
    bounded "$work/run.log" "$bin/WendmarkNative" -r "$3" 100 -q "$queue"
  else
    bounded "$work/run.log" "$bin/WendmarkNative" -r "$2" 100 -xi "$3" -q "$queue"
  fi
  read_rate "$work/run.log"
  rm -rf "$work/native"  # what is left of a queue of 10^7 takes 2.3 GB
}

# mqi_receive DEPTH PER-UNIT UNITS: the same with WendmarkMqi, a sync point per PER-UNIT gets.
mqi_receive() {
  native_store
  bounded "$work/fill.log" "$bin/WendmarkNative" -se "$1" 100 -q "$mqi_store_queue"
  bounded "$work/run.log" "$bin/WendmarkMqi" -r "$2" 100 -x "$3" -q "$mqi_queue"
  read_rate "$work/run.log"
  rm -rf "$work/native"
}

# native_pair SENDFLAG COUNT SIZE WHOSE: a receiver that waits for the first message (-w), then
# the sender, both running at once; the rate of WHOSE (sender or receiver).
native_pair() {
  local status=0
  native_store
  timeout --kill-after=5 "$limit" "$bin/WendmarkNative" -r "$2" "$3" -q "$queue" -w >"$work/receiver.log" 2>&1 &
  receiver_pid=$!
  sleep 0.2  # the receiver is up and waiting before the first message is sent
  bounded "$work/sender.log" "$bin/WendmarkNative" "$1" "$2" "$3" -q "$queue" || status=$?
  wait "$receiver_pid" || status=$?
  receiver_pid=''
  if [ "$status" -ne 0 ]; then
    echo "compare: the native pair failed; the receiver said:" >&2
    sed 's/^/  | /' "$work/receiver.log" >&2
    return 1
  fi
  read_rate "$work/$4.log"
}

reqreply() { # CONNECTIONS EXCHANGES REQUEST REPLY
  bounded "$work/run.log" "${placed[@]}" "$bin/compare_reqreply" --connections "$1" --exchanges "$2" --request "$3" --reply "$4"
  read_rate "$work/run.log"
}

stream() { # WRITES BYTES
  bounded "$work/run.log" "$bin/compare_stream" --writes "$1" --bytes "$2"
  read_rate "$work/run.log"
}

lmdb() { # PUTS BYTES [--flush]
  rm -rf "$work/lmdb" && mkdir "$work/lmdb"
  bounded "$work/run.log" "$bin/compare_lmdb" --dir "$work/lmdb" --puts "$1" --bytes "$2" "${@:3}"
  read_rate "$work/run.log"
}

posix_mq() { # MESSAGES BYTES
  bounded "$work/run.log" "$bin/compare_mq" --messages "$1" --bytes "$2"
  read_rate "$work/run.log"
}

# ---- placements ---------------------------------------------------------------------------

# cpu_numbers LIST: the CPUs of a list such as 2-13,15, one a line; false for no such list.
cpu_numbers() {
  local part
  for part in ${1//,/ }; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -le "${BASH_REMATCH[2]}" ]; then
      seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $part =~ ^[0-9]+$ ]]; then
      echo "$part"
    else
      return 1
    fi
  done
}

# A placement that names a CPU this process cannot run on (absent, offline, outside its cgroup)
# skips its rows: taskset onto the list would quietly leave that CPU out. Each CPU is tried alone.
declare -A placement_missing
for cores in "${placements[@]}"; do
  numbers=$(cpu_numbers "$cores") && [ -n "$numbers" ] ||
    { echo "compare: '$cores' is no CPU list (such as 2-13 or 0,2,4)" >&2; exit 2; }
  missing=''
  for cpu in $numbers; do taskset -c "$cpu" true 2>/dev/null || missing+=" $cpu"; done
  [ -z "$missing" ] ||
    placement_missing[$cores]="skipped: no CPU$missing here ($(nproc --all) cores)"
done

# on_cores LIST COMMAND...: the command with its measured programs and the gateway's threads on
# the CPUs of LIST; the gateway goes back to where it was afterwards.
on_cores() {
  local cores=$1; shift
  taskset -a -p -c "$cores" "$gateway_pid" >/dev/null
  placed=(taskset -c "$cores")
  "$@"
  placed=()
  taskset -a -p -c "$gateway_cores" "$gateway_pid" >/dev/null
}

# ---- redis-server -------------------------------------------------------------------------

have_redis=0
find_redis() {
  if command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null && command -v redis-cli >/dev/null; then
    have_redis=1
  elif [ "$install" = 1 ] && [ "$(id -u)" -eq 0 ]; then
    echo "compare: installing redis-server and redis-tools" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends redis-server redis-tools >&2
    have_redis=1
  else
    echo "compare: redis-server and redis-benchmark are absent (run as root to install them," \
      "or apt-get install redis-server redis-tools); the redis rows are skipped" >&2
  fi
}

# A redis-server of ours, without persistence, on a free loopback port; tries a few ports.
start_redis() {
  local attempt
  for attempt in 1 2 3 4 5; do
    redis_port=$((20000 + RANDOM % 40000))
    redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --dir "$work" \
      >"$work/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 50); do
      [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && return 0
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=''
  done
  echo "compare: redis-server did not start:" >&2
  cat "$work/redis.log" >&2
  exit 1
}

# redis REQUESTS TEST: LPUSH and RPOP of 100-byte values from 8 clients, in one redis-benchmark
# run; the rate of TEST, the other's kept for its own row.
redis() {
  bounded "$work/redis-bench.log" redis-benchmark -h 127.0.0.1 -p "$redis_port" -c 8 -d 100 -n "$1" \
    -t lpush,rpop --csv
  local lpush rpop
  lpush=$(awk -F'"' '$2 == "LPUSH" {print $4}' "$work/redis-bench.log")
  rpop=$(awk -F'"' '$2 == "RPOP" {print $4}' "$work/redis-bench.log")
  if [ -z "$lpush" ] || [ -z "$rpop" ]; then
    echo "compare: no LPUSH/RPOP rates from redis-benchmark:" >&2
    sed 's/^/  | /' "$work/redis-bench.log" >&2
    return 1
  fi
  samples["redis $1 lpush#$run"]=$lpush
  samples["redis $1 rpop#$run"]=$rpop
  [ "$2" = lpush ] && rate=$lpush || rate=$rpop
}

# ---- the table ----------------------------------------------------------------------------

row "WendmarkRemote -se 100 B, -t 1" "TCP request/reply 288 B / 40 B, 1 connection" ">= 0.85" \
  "remote_send $small 100 1" "reqreply 1 $small 288 40"
row "WendmarkRemote -se 100 B, -t 8" "TCP request/reply 288 B / 40 B, 8 connections" ">= 0.7" \
  "remote_send $small 100 8" "reqreply 8 $small 288 40"
row "WendmarkRemote -r 100 B, -t 1" "TCP request/reply 260 B / 240 B, 1 connection" ">= 0.85" \
  "remote_receive $small 100 1" "reqreply 1 $small 260 240"
row "WendmarkRemote -r 100 B, -t 8" "TCP request/reply 260 B / 240 B, 8 connections" ">= 0.7" \
  "remote_receive $small 100 8" "reqreply 8 $small 260 240"
row "WendmarkRemote -r 100 B, -t 8, $deep per thread" "the same, $small per thread" "(the cliff)" \
  "remote_receive $deep 100 8 $deep_queue" "remote_receive $small 100 8"
row "WendmarkRemote -se 100 B, -t 8" "redis-server LPUSH, -c 8 -d 100" ">= 1.5" \
  "remote_send $small 100 8" "redis $((small * 8)) lpush"
row "WendmarkRemote -r 100 B, -t 8" "redis-server RPOP, -c 8 -d 100" ">= 1.5" \
  "remote_receive $small 100 8" "redis $((small * 8)) rpop"
row "WendmarkRemote -se 64 KiB, -t 1" "TCP stream, writes of 65,724 B (the frame)" ">= 0.5" \
  "remote_send $large 65536 1" "stream $large 65724"
row "WendmarkRemote -se 1 MiB, -t 1" "TCP stream, writes of 1,048,764 B (the frame)" ">= 0.7" \
  "remote_send $huge 1048576 1" "stream $huge 1048764"
row "WendmarkNative -se 100 B alone, $long messages" "the same, $short messages" "(the cliff)" \
  "native_send $long 100" "native_send $short 100"
row "WendmarkNative -se 100 B alone, $long messages" "raw LMDB 100 B, a put per transaction, no flush" ">= 0.5" \
  "native_send $long 100" "lmdb $long 100"
row "WendmarkNative -se 1 KiB alone, $long messages" "raw LMDB 1 KiB, a put per transaction, no flush" ">= 0.5" \
  "native_send $long 1024" "lmdb $long 1024"
row "WendmarkNative -se 100 B with a receiver, receiver's rate" "POSIX message queue, 1 writer + 1 reader" ">= 2" \
  "native_pair -se $pair 100 receiver" "posix_mq $pair 100"
row "WendmarkNative -sr 100 B, -t 1, receiver running" "raw LMDB 100 B, a flushed put per message" ">= 0.9" \
  "native_pair -sr $flushed 100 sender" "lmdb $flushed 100 --flush"

# Rate against depth: a receiver takes depth_anchor messages (or all there are) from queues of
# each depth, against the same from a queue of depth_anchor, outside units and in units of 1 and
# of 100; the deep ones are past the ring, the anchor's within it.
for receiver in "0:" "1:a unit per get, " "100:units of 100, " "remote:"; do
  per_unit=${receiver%%:*} how=${receiver#*:}
  for depth in $depths; do
    [ "$depth" = "$depth_anchor" ] && continue
    take=$((depth < depth_anchor ? depth : depth_anchor))
    if [ "$per_unit" = remote ]; then
      row "WendmarkRemote -r 100 B, -t 8, $((take / 8 * 8)) of $depth queued" \
        "the same, $depth_anchor of $depth_anchor queued" ">= 0.7" "remote_deep $depth $((take / 8)) 100 8 $depth_queue" \
        "remote_deep $depth_anchor $((depth_anchor / 8)) 100 8 $depth_queue"
    else
      units=$((per_unit == 0 ? take : take / per_unit)) anchor_units=$((per_unit == 0 ? depth_anchor : depth_anchor / per_unit))
      row "WendmarkNative -r 100 B, $how$take of $depth queued" "the same, $depth_anchor of $depth_anchor queued" ">= 0.7" \
        "native_receive $depth $per_unit $units" "native_receive $depth_anchor $per_unit $anchor_units"
    fi
  done
done

# Large units of gets against units of 100, from the ring and past it (where a large unit takes
# long enough alone).
for where in "$ring_units:$((ring_units * unit)):from the ring" "1:$past:past the ring, $past queued"; do
  IFS=: read -r units depth how <<<"$where"
  [ "$units" = 1 ] && large="one unit of $unit gets" || large="$units units of $unit gets"
  row "WendmarkNative -r 100 B, $large, $how" "the same in $((units * unit / 100)) units of 100" ">= 0.7" \
    "native_receive $depth $unit $units" "native_receive $depth 100 $((units * unit / 100))"
  row "WendmarkMqi -r 100 B, ${large/unit/sync point}, $how" "the same in $((units * unit / 100)) sync points of 100" \
    ">= 0.7" "mqi_receive $depth $unit $units" "mqi_receive $depth 100 $((units * unit / 100))"
done

row "WendmarkNative -se 10 KiB, -t 2, $wide per thread, past the ring" \
  "raw LMDB 10 KiB, a put per transaction, no flush" ">= 0.5" \
  "native_send $wide 10240 2" "lmdb $((wide * 2)) 10240"

# The remote rows again on each placement, the gateway's threads with them.
for cores in "${placements[@]}"; do
  for exchange in "remote_send -se 288 40" "remote_receive -r 260 240"; do
    read -r command flag request reply <<<"$exchange"
    for threads in 1 8; do
      [ "$threads" = 1 ] && target=">= 0.85" connections="1 connection" || target=">= 0.7" connections="8 connections"
      row "WendmarkRemote $flag 100 B, -t $threads, on cores $cores" \
        "TCP request/reply $request B / $reply B, $connections, on cores $cores" "$target" \
        "on_cores $cores $command $small 100 $threads" "on_cores $cores reqreply $threads $small $request $reply"
    done
  done
done

find_redis
start_remote
gateway_cores=$(taskset -p -c "$gateway_pid" | sed 's/.*: //')
[ "$have_redis" = 1 ] && start_redis

echo "compare: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $repeat run(s) per row" >&2
row_skipped() { # ANCHOR-COMMAND
  local words
  read -ra words <<<"$1"
  if [[ ${words[0]} == redis && $have_redis = 0 ]]; then
    skip_reason="skipped: no redis-server"
  elif [[ ${words[0]} == on_cores && -n ${placement_missing[${words[1]}]:-} ]]; then
    skip_reason=${placement_missing[${words[1]}]}
  else
    return 1
  fi
}
run_rows
print_table "$csv"
