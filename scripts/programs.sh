# Shell helpers shared by the demo, bench/compare and the Windows tests (source this file): the
# programs a run needs, and a wendmark-gateway on a free loopback port.

# require_programs WHO BIN: ends the script unless BIN holds the five Linux programs.
require_programs() {
  local who=$1 bin=$2 program
  for program in WendmarkNative WendmarkMqi WendmarkRemote wendmark-gateway wendmark-queues; do
    if [ ! -x "$bin/$program" ]; then
      echo "$who: $bin/$program is missing; build first" >&2
      exit 1
    fi
  done
}

# start_gateway BIN ACCOUNTS LOG [OPTION...]: starts wendmark-gateway (with the options, e.g.
# --store URL) in the background on a port it picks itself, and waits up to 10 seconds for it
# to say which. Sets gateway_pid, and port (empty
# when the gateway did not get ready; its LOG tells why).
start_gateway() {
  local bin=$1 accounts=$2 log=$3
  "$bin/wendmark-gateway" --accounts "$accounts" --listen 127.0.0.1:0 "${@:4}" 2>"$log" &
  gateway_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
}

# use_gateway WHO BIN ACCOUNTS LOG [OPTION...]: start_gateway, and point WendmarkRemote at it
# (RV_DEFAULT_GW, RV_DEFAULT_PORT); ends the script with the gateway's LOG when it did not start.
use_gateway() {
  local who=$1; shift
  start_gateway "$@"
  if [ -z "$port" ]; then
    echo "$who: the gateway did not start:" >&2
    cat "$3" >&2
    exit 1
  fi
  export RV_DEFAULT_GW=127.0.0.1 RV_DEFAULT_PORT=$port
}
