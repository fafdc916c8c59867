#!/usr/bin/env bash
# The demo benchmark: a WendmarkNative sender and receiver pair, synchronised with -zs, on a
# fresh store in a temporary directory; prints both reports.
#   scripts/demo.sh [BUILD_DIR]      (default: build)
set -euo pipefail
bin=${1:-build}/bin
for program in WendmarkNative wendmark-queues; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first" >&2
    exit 1
  fi
done

WENDMARK_QM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-demo.XXXXXX")
export WENDMARK_QM_DIR
receiver_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  rm -rf "$WENDMARK_QM_DIR"
}
trap cleanup EXIT

bench='.\demo'
send_sync='.\demo_send_sync'
receive_sync='.\demo_receive_sync'
"$bin/wendmark-queues" create "$bench" "$send_sync" "$receive_sync" >/dev/null

count=20000
size=100
sync=(-zs "$send_sync" "$receive_sync")

# The receiver announces itself and waits; the sender answers, sends, and the receiver then
# times the receiving of what is queued. Both print their reports once the receiver is done.
"$bin/WendmarkNative" -r "$count" "$size" -q "$bench" "${sync[@]}" -p >"$WENDMARK_QM_DIR/receiver.out" &
receiver_pid=$!
sender_status=0
"$bin/WendmarkNative" -se "$count" "$size" -q "$bench" "${sync[@]}" -p >"$WENDMARK_QM_DIR/sender.out" || sender_status=$?
receiver_status=0
wait "$receiver_pid" || receiver_status=$?
receiver_pid=

echo "== sender"
cat "$WENDMARK_QM_DIR/sender.out"
echo
echo "== receiver"
cat "$WENDMARK_QM_DIR/receiver.out"
echo
echo "== queues afterwards"
"$bin/wendmark-queues" list
if [ "$sender_status" -ne 0 ] || [ "$receiver_status" -ne 0 ]; then
  echo "demo: sender exited with $sender_status, receiver with $receiver_status" >&2
  exit 1
fi
