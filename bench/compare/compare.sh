#!/usr/bin/env bash
# The comparison table in one session: WendmarkRemote and WendmarkNative beside anchors of ours
# (bench/compare/compare_*) and redis-server, all on loopback, each row run REPEAT times with
# ours and the anchor taking turns. Prints the median and min-max of each side and of the ratio
# ours/anchor taken run by run (a pair shares the machine's mood of the moment), also as CSV.
#   bench/compare/compare.sh [--quick] [--repeat N] [--build DIR] [--csv FILE] [--no-install]
#     --quick       few messages and one run per row: checks that every row works, end to end
#     --repeat N    runs per row (default 5; with --quick 1)
#     --build DIR   the build folder whose bin/ holds the programs and the anchors (default build)
#     --csv FILE    where the CSV goes (default compare.csv)
#     --no-install  never install redis-server; without it its rows are skipped
# Everything lives in a temporary directory that goes at the end; every run is bounded in time,
# and RV_TIMEOUT is set above that bound. Run as root, it installs redis-server and redis-tools
# with apt-get when they are absent.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

quick=0 repeat='' build=build csv=compare.csv install=1
script_option() { # OPTION [VALUE]
  [ "$1" = --no-install ] || return 1
  install=0
}
. "$top/bench/options.sh"
bench_options compare 14 "$@"
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "compare: $build/bin is missing; build first" >&2; exit 1; }
. "$top/scripts/programs.sh"
require_programs compare "$bin"
for anchor in compare_reqreply compare_stream compare_lmdb compare_mq; do
  [ -x "$bin/$anchor" ] || { echo "compare: $bin/$anchor is missing; build with BUILD_TESTING=ON" >&2; exit 1; }
done

# Messages per run (per thread for -t), and the bound on each run in seconds.
if [ "$quick" = 1 ]; then
  small=300 large=40 huge=8 deep=2000 short=2000 long=20000 pair=20000 flushed=50 limit=30
else
  small=20000 large=5000 huge=500 deep=100000 short=80000 long=1000000 pair=1000000 flushed=3000 limit=300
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
who=compare
. "$top/bench/compare/rows.sh"
export RV_TIMEOUT=$((limit + 60))  # above every run's bound: a slow reply ends a run, not a wait

# ---- what the rows run; each sets $rate ---------------------------------------------------

native_store() { # a fresh store with the benchmark queue, for one WendmarkNative run
  rm -rf "$work/native"
  export WENDMARK_QM_DIR=$work/native
  "$bin/wendmark-queues" create "$queue" >/dev/null
}

gateway_backend() { # [QUEUE]
  export WENDMARK_QM_DIR=$work/gateway
  "$bin/wendmark-queues" purge "${1:-$queue}" >/dev/null
}

start_remote() {
  export WENDMARK_QM_DIR=$work/gateway
  "$bin/wendmark-queues" create "$queue" >/dev/null
  "$bin/wendmark-queues" create "$deep_queue" >/dev/null
  use_gateway compare "$bin" "$top/gateway/accounts.example" "$work/gateway.log"
}

remote_send() { # COUNT SIZE THREADS, on an empty queue
  gateway_backend
  bounded "$work/run.log" "$bin/WendmarkRemote" -se "$1" "$2" -q "$queue" -t "$3"
  read_rate "$work/run.log"
}

remote_receive() { # COUNT SIZE THREADS [QUEUE], from a queue the local store filled beforehand
  local q=${4:-$queue}
  gateway_backend "$q"
  bounded "$work/fill.log" "$bin/WendmarkNative" -se $(($1 * $3)) "$2" -q "$q"
  bounded "$work/run.log" "$bin/WendmarkRemote" -r "$1" "$2" -q "$q" -t "$3"
  read_rate "$work/run.log"
}

native_send() { # COUNT SIZE, the sender alone
  native_store
  bounded "$work/run.log" "$bin/WendmarkNative" -se "$1" "$2" -q "$queue"
  read_rate "$work/run.log"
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
  bounded "$work/run.log" "$bin/compare_reqreply" --connections "$1" --exchanges "$2" --request "$3" --reply "$4"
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

find_redis
start_remote
[ "$have_redis" = 1 ] && start_redis

echo "compare: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $repeat run(s) per row" >&2
row_skipped() { [[ $1 == redis* && $have_redis = 0 ]]; }
skip_reason="skipped: no redis-server"
run_rows
print_table "$csv"
