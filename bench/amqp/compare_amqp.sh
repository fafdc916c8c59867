#!/usr/bin/env bash
# WendmarkRemote through a wendmark-gateway on a RabbitMQ node (--store amqp://...) beside the
# broker's own rate for the same work (bench/amqp/amqp_anchor, rabbitmq-c with nothing else in
# the way), each row run REPEAT times with ours and the anchor taking turns. Prints the median
# and min-max of each side and of the ratio ours/anchor taken run by run, also as CSV.
#   bench/amqp/compare_amqp.sh [--quick] [--repeat N] [--build DIR] [--csv FILE] [--queue-type T]
#     --quick         few messages and one run per row: checks that every row works, end to end
#     --repeat N      runs per row (default 5; with --quick 1)
#     --build DIR     the build folder whose bin/ holds the programs and amqp_anchor (default build)
#     --csv FILE      where the CSV goes (default compare_amqp.csv)
#     --queue-type T  quorum (default, as wendmark-queues makes them) or classic, on both sides
# The node is one of the script's own: its name, ports, epmd, cookie, data and logs in a
# temporary directory that goes at the end, with the gateway. Needs rabbitmq-server.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

quick=0 repeat='' build=build csv=compare_amqp.csv queue_type=quorum
script_option() { # OPTION [VALUE]
  [ "$1" = --queue-type ] || return 1
  queue_type=${2:?--queue-type wants quorum or classic}
  option_values=1
}
. "$top/bench/options.sh"
bench_options compare_amqp 13 "$@"
[[ $queue_type == quorum || $queue_type == classic ]] || { echo "compare_amqp: --queue-type quorum or classic" >&2; exit 2; }
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "compare_amqp: $build/bin is missing; build first" >&2; exit 1; }
. "$top/scripts/programs.sh"
require_programs compare_amqp "$bin"
[ -x "$bin/amqp_anchor" ] || { echo "compare_amqp: $bin/amqp_anchor is missing; build with BUILD_TESTING=ON" >&2; exit 1; }
rabbit_bin=/usr/lib/rabbitmq/bin  # the scripts themselves: the /usr/sbin wrappers switch users
[ -x "$rabbit_bin/rabbitmq-server" ] || { echo "compare_amqp: rabbitmq-server is not installed" >&2; exit 1; }

# Messages per run (per thread or connection), and the bound on each run in seconds.
if [ "$quick" = 1 ]; then
  express=300 confirmed=50 received=200 limit=60
else
  express=20000 confirmed=2000 received=5000 limit=300
fi

who=compare_amqp
. "$top/bench/compare/rows.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/wendmark-compare-amqp.XXXXXX")
gateway_pid='' rabbit_pid='' epmd_pid=''
cleanup() {
  stop_bounded
  if [ -n "$gateway_pid" ]; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [ -n "$rabbit_pid" ]; then
    kill -TERM "$rabbit_pid" 2>/dev/null || true  # the server script stops the VM cleanly
    wait "$rabbit_pid" 2>/dev/null || true
  fi
  [ -n "$epmd_pid" ] && kill "$epmd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the node ------------------------------------------------------------------------------

# A loopback port nobody listens on and this script has not handed out before (the node's
# ports are bound only once it starts), below the kernel's ephemeral ports (32768 and up by
# default), which another test's port found by binding port 0 or a client's connection takes,
# and below the range rabbitmqctl takes (35672-35682). Sets port_found (not echoed: a
# command substitution's subshell would forget what was handed out).
ports_given=' '
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12768))
    [[ $ports_given == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || break
  done
  ports_given+="$p "
  port_found=$p
}

ctl() { "$rabbit_bin/rabbitmqctl" -n "$node" "$@"; }

start_rabbit() {
  local dir=$work/rabbit
  mkdir -p "$dir/home"
  node=wmbench$$@127.0.0.1
  free_port
  amqp_port=$port_found
  export HOME=$dir/home RABBITMQ_CONF_ENV_FILE=$dir/env.conf RABBITMQ_USE_LONGNAME=true ERL_EPMD_PORT
  free_port
  ERL_EPMD_PORT=$port_found
  free_port
  local dist_port=$port_found
  head -c 15 /dev/urandom | base64 | tr -dc 'A-Za-z' >"$HOME/.erlang.cookie"
  chmod 400 "$HOME/.erlang.cookie"
  : >"$RABBITMQ_CONF_ENV_FILE"
  echo '[].' >"$dir/enabled_plugins"
  printf 'loopback_users = none\ndisk_free_limit.absolute = 50MB\nlog.file = false\nlog.console = true\nlog.console.level = warning\n' \
    >"$dir/rabbitmq.conf"
  echo '[{kernel, [{inet_dist_use_interface, {127,0,0,1}}]}].' >"$dir/advanced.config"
  # Its own epmd first, so that the node starts none that would outlive the script.
  epmd -port "$ERL_EPMD_PORT" >"$dir/epmd.log" 2>&1 &
  epmd_pid=$!
  RABBITMQ_NODENAME=$node RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=$amqp_port \
    RABBITMQ_DIST_PORT=$dist_port RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log \
    RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config \
    RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_PID_FILE=$dir/pid \
    "$rabbit_bin/rabbitmq-server" >"$dir/server.log" 2>&1 &
  rabbit_pid=$!
  # await_startup fails at once while the node is not known to its epmd yet.
  local deadline=$((SECONDS + 180))
  until ctl await_startup --timeout 60 >"$dir/await.log" 2>&1; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$rabbit_pid" 2>/dev/null; then
      echo "compare_amqp: the RabbitMQ node did not start:" >&2
      cat "$dir/await.log" "$dir/server.log" >&2
      exit 1
    fi
    sleep 0.5
  done
  export WENDMARK_AMQP_USER=wendmark-bench WENDMARK_AMQP_PASSWORD
  WENDMARK_AMQP_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  { ctl add_vhost wendmark && ctl add_user "$WENDMARK_AMQP_USER" "$WENDMARK_AMQP_PASSWORD" &&
    ctl set_permissions -p wendmark "$WENDMARK_AMQP_USER" '.*' '.*' '.*'; } >"$dir/setup.log" 2>&1 ||
    { echo "compare_amqp: the node's vhost and user:" >&2; cat "$dir/setup.log" >&2; exit 1; }
  url=amqp://127.0.0.1:$amqp_port/wendmark
}

# What a run over its time waits for: the broker's view of the queues, their consumers and the
# channels (each line says how many messages are there, delivered, unacknowledged), and the
# gateway's last lines.
run_stalled() {
  local what
  for what in "list_queues name type messages_ready messages_unacknowledged consumers" \
    "list_consumers queue_name channel_pid consumer_tag ack_required prefetch_count active" \
    "list_channels pid connection number consumer_count messages_unacknowledged prefetch_count"; do
    echo "  rabbitmqctl $what:" >&2
    # shellcheck disable=SC2086  # the words on purpose
    timeout 60 "$rabbit_bin/rabbitmqctl" -n "$node" ${what%% *} -p wendmark ${what#* } 2>&1 | sed 's/^/  | /' >&2 || true
  done
  echo "  the gateway's log, last lines:" >&2
  tail -n 20 "$work/gateway.log" | sed 's/^/  | /' >&2
}

# ---- what the rows run; each sets $rate ---------------------------------------------------

queue='.\bench'
queues() { "$bin/wendmark-queues" --store "$url" "$@" >"$work/queues.log" 2>&1 || { cat "$work/queues.log" >&2; return 1; }; }

start_remote() {
  queues create --queue-type "$queue_type" "$queue"
  use_gateway compare_amqp "$bin" "$top/gateway/accounts.example" "$work/gateway.log" --store "$url"
}

remote_send() { # TYPE COUNT THREADS (TYPE -se or -sr), on an empty queue
  queues purge "$queue"
  bounded "$work/run.log" "$bin/WendmarkRemote" "$1" "$2" 100 -q "$queue" -t "$3"
  read_rate "$work/run.log"
}

# await_depth COUNT: until the queue holds COUNT messages ready, printing each count it sees. A
# quorum queue takes publishes some time after the gateway sent them; and a fill that lost
# some shows here, by its count, rather than as a receive that waits for them to its bound.
await_depth() {
  local depth seen=''
  while :; do
    depth=$("$bin/wendmark-queues" --store "$url" list "$queue" | awk 'NR == 2 { print $2 }')
    [ "$depth" = "$seen" ] || { echo "ready: $depth"; seen=$depth; }
    [ "$depth" = "$1" ] && return 0
    sleep 0.2
  done
}

remote_receive() { # COUNT THREADS, from a queue filled beforehand through the gateway
  queues purge "$queue"
  bounded "$work/fill.log" "$bin/WendmarkRemote" -se $(($1 * $2)) 100 -q "$queue"
  bounded "$work/depth.log" await_depth $(($1 * $2))
  bounded "$work/run.log" "$bin/WendmarkRemote" -r "$1" 100 -q "$queue" -t "$2"
  read_rate "$work/run.log"
}

broker() { # MODE COUNT CONNECTIONS (MODE publish, confirm or consume)
  local common=(--port "$amqp_port" --vhost wendmark --queue-type "$queue_type" --bytes 100)
  if [ "$1" = consume ]; then
    bounded "$work/fill.log" "$bin/amqp_anchor" "${common[@]}" --mode publish --messages $(($2 * $3))
  fi
  bounded "$work/run.log" "$bin/amqp_anchor" "${common[@]}" --mode "$1" --messages "$2" --connections "$3"
  read_rate "$work/run.log"
}

# ---- the table ----------------------------------------------------------------------------

for threads in 1 8; do
  row "WendmarkRemote -se 100 B, -t $threads" "broker: transient publishes, $threads connection(s)" "-" \
    "remote_send -se $express $threads" "broker publish $express $threads"
done
for threads in 1 8; do
  row "WendmarkRemote -sr 100 B, -t $threads" "broker: persistent publishes, each confirmed, $threads connection(s)" "-" \
    "remote_send -sr $confirmed $threads" "broker confirm $confirmed $threads"
done
for threads in 1 8; do
  row "WendmarkRemote -r 100 B, -t $threads" "broker: consumes acknowledged one by one, prefetch 1, $threads connection(s)" "-" \
    "remote_receive $received $threads" "broker consume $received $threads"
done

export RV_TIMEOUT=$((limit + 60))  # above every run's bound: a slow reply ends a run, not a wait
start_rabbit
start_remote
echo "compare_amqp: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $queue_type queues," \
  "$repeat run(s) per row" >&2
run_rows
print_table "$csv"
