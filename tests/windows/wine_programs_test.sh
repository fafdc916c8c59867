#!/usr/bin/env bash
# The Windows programs under Wine beside the Linux ones, on a fresh store of their own:
#   - every program's usage text and command-line errors: the Windows output is the Linux
#     output with each "\n" written as "\r\n" (standard output in text mode), same status;
#   - WendmarkRemote.exe through a Linux wendmark-gateway on loopback: as a -zs sender paired
#     with a Linux WendmarkNative receiver on the gateway's store, and as a -zr receiver paired
#     with a Linux WendmarkNative sender; both reports agree and the queues end empty;
#   - WendmarkRemote.exe against a port where nobody listens: the error blocks of the refused
#     connection (WSAECONNREFUSED) as on Linux;
#   - WendmarkNative.exe and WendmarkMqi.exe without their runtime: one line naming the DLL.
#   tests/windows/wine_programs_test.sh LINUX_BIN WINDOWS_BIN ACCOUNTS WINE [WINE ARGS...]
#   (WINE and its arguments: the command that runs a Windows program, such as a setarch that
#   runs wine64)
# WINEPREFIX and WINEDEBUG come from the environment (CTest sets them).
set -uo pipefail
linux_bin=$1 windows_bin=$2 accounts=$3
wine=("${@:4}")
. "$(dirname "$0")/../../scripts/programs.sh"
require_programs "FAILED: the Windows tests need the Linux build" "$linux_bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-wine.XXXXXX")
export WENDMARK_QM_DIR="$work/store"
gateway_pid=
background_pid=
cleanup() {
  if [ -n "$background_pid" ]; then kill "$background_pid" 2>/dev/null; wait "$background_pid" 2>/dev/null; fi
  if [ -n "$gateway_pid" ]; then kill -TERM "$gateway_pid" 2>/dev/null; wait "$gateway_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

# run_windows NAME ARGS...: the program under Wine; its output in $work/out, status in $status.
run_windows() {
  local name=$1; shift
  status=0
  "${wine[@]}" "$windows_bin/$name.exe" "$@" >"$work/out" 2>"$work/err" || status=$?
}
run_linux() {
  local name=$1; shift
  status=0
  "$linux_bin/$name" "$@" >"$work/out" 2>"$work/err" || status=$?
}

# Every line of a Windows program's output ends in "\r\n"; undoing that gives Linux's bytes.
check_text_mode() { # check_text_mode FILE WHAT
  if [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" != '\n' ]; then
    fail "$2: the output does not end with a line end"; return 1
  fi
  if LC_ALL=C grep -q $'[^\r]$' "$1" || LC_ALL=C grep -qx '' "$1"; then
    fail "$2: a line ends in a bare \"\\n\""; return 1
  fi
  sed 's/\r$//' "$1" >"$1.unix"
}

# The build stamp of the remote client's error blocks names each build's own compile time.
mask_build_stamp() { sed 's/Compiled on .*$/Compiled on <build stamp>/' "$1"; }

# same_as_linux WHAT PROGRAM ARGS...: both builds print the same and end the same.
same_as_linux() {
  local what=$1 program=$2; shift 2
  run_linux "$program" "$@"; local linux_status=$status
  cp "$work/out" "$work/linux.out"
  run_windows "$program" "$@"; local windows_status=$status
  cp "$work/out" "$work/windows.out"
  cp "$work/err" "$work/windows.err"
  check_text_mode "$work/windows.out" "$what" || return
  if [ "$windows_status" -ne "$linux_status" ]; then
    fail "$what: exit status $windows_status on Windows, $linux_status on Linux; its output and standard error:"
    cat "$work/windows.out" "$work/windows.err"
  elif ! diff <(mask_build_stamp "$work/linux.out") <(mask_build_stamp "$work/windows.out.unix") >"$work/diff"; then
    fail "$what: the output differs from Linux's:"; cat "$work/diff"
  else
    pass
  fi
}

# Command lines that end before the driver starts: usage text, and each check's message.
for program in WendmarkNative WendmarkMqi WendmarkRemote; do
  queue='.\q'
  [ "$program" = WendmarkMqi ] && queue='QM\QM\q'
  same_as_linux "$program without arguments" "$program"
  same_as_linux "$program -?" "$program" '-?' -se 1 1 -q "$queue"
  same_as_linux "$program missing type" "$program" -s 100 512 -q "$queue"
  same_as_linux "$program missing size" "$program" -se 100 -5 -q "$queue"
  same_as_linux "$program bad count" "$program" -se abc 10 -q "$queue"
  same_as_linux "$program no threads" "$program" -t 0 -se 1 1 -q "$queue"
  same_as_linux "$program unknown switch" "$program" -k -se 1 1 -q "$queue"
  same_as_linux "$program two operations" "$program" -r 10 10 -se 10 10 -q "$queue"
  same_as_linux "$program sync type" "$program" -z s A B -se 1 1 -q "$queue"
  same_as_linux "$program no queue" "$program" -se 1 1 -c -w
  same_as_linux "$program transaction switch" "$program" -se 1 1 -q "$queue" -x
done

# Without their runtimes (Wine has neither MSMQ nor an MQ client) the native and MQI programs
# load it at their first call and end with one line naming it.
run_windows WendmarkNative -se 10 10 -q '.\q' -p
if [ "$status" -eq 255 ] && grep -q '^mqrt.dll could not be loaded' "$work/out" && grep -q '^Queue Name:  *\.\\q' "$work/out"; then
  pass
else
  fail "WendmarkNative.exe without MSMQ: status $status, output:"; cat "$work/out"
fi
run_windows WendmarkMqi -r 10 10 -q 'QM\QM\q'
if [ "$status" -eq 255 ] && grep -q '^mqic.dll could not be loaded' "$work/out"; then
  pass
else
  fail "WendmarkMqi.exe without an MQ client: status $status, output:"; cat "$work/out"
fi

# A gateway on a free loopback port, on this run's store.
start_gateway "$linux_bin" "$accounts" "$work/gateway.log"
if [ -z "$port" ]; then
  fail "the gateway did not start:"; cat "$work/gateway.log"
  echo "$passed passed, $failed failed"
  exit 1
fi
export RV_DEFAULT_GW=127.0.0.1 RV_DEFAULT_PORT=$port
"$linux_bin/wendmark-queues" create '.\bench' '.\send_sync' '.\receive_sync' >/dev/null

total() { sed -n 's/^Total messages:\t\([0-9]*\) \([A-Za-z]*\)\r\{0,1\}$/\1 \2/p' "$1"; }

# launch SIDE PROGRAM OUT ARGS...: a program of the Linux or the Windows build.
launch() {
  local side=$1 program=$2 out=$3; shift 3
  if [ "$side" = windows ]; then
    "${wine[@]}" "$windows_bin/$program.exe" "$@" >"$out" 2>"$out.err"
  else
    "$linux_bin/$program" "$@" >"$out" 2>"$out.err"
  fi
}

# pair WHAT RECEIVER_SIDE RECEIVER SENDER_SIDE SENDER SYNC THREADS [ARGS...]: the receiver
# starts first and waits for its partner, both with THREADS workers and the ARGS; both must
# end with 0 and report the same total, and every queue must be empty afterwards.
pair() {
  local what=$1 receiver_side=$2 receiver=$3 sender_side=$4 sender=$5 sync=$6 threads=$7; shift 7
  local count=300 size=64 sender_status=0 receiver_status=0
  local common=(-q '.\bench' "$sync" '.\send_sync' '.\receive_sync' -t "$threads" "$@")
  launch "$receiver_side" "$receiver" "$work/receiver.out" -r "$count" "$size" "${common[@]}" &
  background_pid=$!
  launch "$sender_side" "$sender" "$work/sender.out" -se "$count" "$size" "${common[@]}" || sender_status=$?
  wait "$background_pid" || receiver_status=$?
  background_pid=
  local sent received busy
  sent=$(total "$work/sender.out")
  received=$(total "$work/receiver.out")
  busy=$("$linux_bin/wendmark-queues" list | awk 'NR > 1 && $2 != 0')
  if [ "$sender_status" -ne 0 ] || [ "$receiver_status" -ne 0 ]; then
    fail "$what: the sender ended with $sender_status, the receiver with $receiver_status"
    cat "$work/sender.out" "$work/sender.out.err" "$work/receiver.out" "$work/receiver.out.err"
  elif [ "$sent" != "$((count * threads)) Sent" ] || [ "$received" != "$((count * threads)) Received" ]; then
    fail "$what: the reports say \"$sent\" and \"$received\""
  elif [ -n "$busy" ]; then
    fail "$what: queues not empty afterwards: $busy"
  else
    pass
  fi
}

# Two workers and units of work on the first: threads, events and interlocked counts of
# Win32 in the core, one gateway connection per thread in the client.
pair "WendmarkRemote.exe -zs sender, Linux WendmarkNative receiver" \
  linux WendmarkNative windows WendmarkRemote -zs 2 -xi 1
# The gateway by name this time: Winsock's gethostbyname.
RV_DEFAULT_GW=localhost pair "Linux WendmarkNative -zr sender, WendmarkRemote.exe receiver" \
  windows WendmarkRemote linux WendmarkNative -zr 1

# With the gateway gone its port refuses connections: the client's error blocks name
# WSAECONNREFUSED, the same on both sides.
kill -TERM "$gateway_pid"
wait "$gateway_pid"
gateway_pid=
same_as_linux "WendmarkRemote refused connection" WendmarkRemote -se 1 1 -q '.\bench'
if ! grep -q '(WSAECONNREFUSED)' "$work/windows.out"; then fail "the refused connection's block names WSAECONNREFUSED"; else pass; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
