#!/usr/bin/env bash
# The demo benchmark: on a fresh store in a temporary directory, a synchronised (-zs) sender and
# receiver pair of each program: WendmarkNative, WendmarkMqi, and WendmarkRemote through a
# wendmark-gateway on loopback. Prints every report and the queues afterwards.
#   scripts/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-build}/bin
. "$top/scripts/programs.sh"
require_programs demo "$bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-demo.XXXXXX")
export WENDMARK_QM_DIR="$work/store"
receiver_pid=
gateway_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  if [ -n "$gateway_pid" ]; then kill -TERM "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

host=$(hostname)
"$bin/wendmark-queues" create --ring-bytes 32M '.\demo' >/dev/null
"$bin/wendmark-queues" create '.\demo_send_sync' '.\demo_receive_sync' >/dev/null

count=20000
size=100

# run_pair TITLE PROGRAM QUEUE SENDSYNC RECEIVESYNC: the receiver announces itself and waits;
# the sender answers and sends; the receiver then times the receiving of what is queued. Both
# print their reports once the receiver is done.
run_pair() {
  local title=$1 program=$2 queue=$3 send_sync=$4 receive_sync=$5
  local sync=(-zs "$send_sync" "$receive_sync")
  "$bin/$program" -r "$count" "$size" -q "$queue" "${sync[@]}" -p >"$work/receiver.out" &
  receiver_pid=$!
  local sender_status=0 receiver_status=0
  "$bin/$program" -se "$count" "$size" -q "$queue" "${sync[@]}" -p >"$work/sender.out" || sender_status=$?
  wait "$receiver_pid" || receiver_status=$?
  receiver_pid=
  echo "==== $title: sender"
  cat "$work/sender.out"
  echo
  echo "==== $title: receiver"
  cat "$work/receiver.out"
  echo
  if [ "$sender_status" -ne 0 ] || [ "$receiver_status" -ne 0 ]; then
    echo "demo: $title sender exited with $sender_status, receiver with $receiver_status" >&2
    exit 1
  fi
}

run_pair WendmarkNative WendmarkNative '.\demo' '.\demo_send_sync' '.\demo_receive_sync'
run_pair WendmarkMqi WendmarkMqi "QM\\$host\\demo" "$host\\demo_send_sync" "$host\\demo_receive_sync"

use_gateway demo "$bin" "$top/gateway/accounts.example" "$work/gateway.log"
run_pair WendmarkRemote WendmarkRemote '.\demo' '.\demo_send_sync' '.\demo_receive_sync'

echo "==== queues afterwards"
"$bin/wendmark-queues" list
