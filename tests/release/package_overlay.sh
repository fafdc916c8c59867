#!/usr/bin/env bash
# Run by package_test.sh in mount and network namespaces of its own: installs the package with
# apt-get into an overlay of this machine's root (nothing reaches the real one), then checks
# what a fresh install gives: the user, the accounts file, man, the unit verified by systemd,
# and the gateway run as the unit runs it, reloaded by its ExecReload, serving WendmarkRemote.
# Usage: package_overlay.sh DIR DEB UNIT
. "$(dirname "$0")/checks.sh"
dir=$1 deb=$2 unit=$3
top=$dir/root
mkdir -p "$dir/upper" "$dir/work" "$top"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$top" || exit 1
for fs in proc sys dev; do mount --rbind "/$fs" "$top/$fs" || exit 1; done
mount -t tmpfs tmpfs "$top/run" && mount -t tmpfs tmpfs "$top/tmp" || exit 1
ip link set lo up || exit 1
cp "$deb" "$top/tmp/wendmark.deb"
in_root() { chroot "$top" "$@"; }

check "apt-get install" in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    /tmp/wendmark.deb
check "the service's user" in_root id wendmark
exec_start=$(sed -n 's/^ExecStart=//p' "$top$unit")
accounts=$(sed -n 's/.*--accounts \([^ ]*\).*/\1/p' <<<"$exec_start")
same "the accounts file" "$(in_root stat -c '%U:%G %a' "$accounts")" "root:wendmark 640"
contains "man wendmark-gateway" "$(in_root env MANWIDTH=80 man --nj --nh wendmark-gateway 2>&1)" \
    "wendmark-gateway - remote queue server of WendmarkRemote"
check "systemd-analyze verify" in_root systemd-analyze verify --man=yes "$unit"
check "the unit's hardening" in_root systemd-analyze security --offline=true --threshold=25 "$unit"

# The service as systemd starts it: its StateDirectory, its Environment (%S is /var/lib), its
# User, no new privileges, and ExecStart word for word.
state=$(sed -n 's/^StateDirectory=//p' "$top$unit")
environment=$(sed -n 's/^Environment=//p' "$top$unit" | sed 's|%S|/var/lib|g')
check "the state directory" in_root install -d -o wendmark -g wendmark -m 0700 "/var/lib/$state"
as_service() { in_root setpriv --reuid=wendmark --regid=wendmark --init-groups --no-new-privs env $environment "$@"; }
# Started as one command, so that its process is the gateway's ($MAINPID) all through: chroot,
# setpriv and env each hand it on by exec. ExecStart is split into words as systemd splits it.
# shellcheck disable=SC2086
chroot "$top" setpriv --reuid=wendmark --regid=wendmark --init-groups --no-new-privs \
    env $environment $exec_start >"$dir/gateway.out" 2>"$dir/gateway.log" &
gateway=$!
trap 'kill "$gateway" 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$dir/gateway.log" && break; sleep 0.1; done
contains "the gateway listens" "$(cat "$dir/gateway.log")" "listening on 127.0.0.1:7419 (0 accounts"
prefix=${exec_start%/bin/wendmark-gateway *}
check "a queue in the service's store" as_service "$prefix/bin/wendmark-queues" create 'lab\bench'

send() {
    in_root env RV_DEFAULT_GW=127.0.0.1 RV_DEFAULT_PORT=7419 WENDMARK_LOGON_DOMAIN=LAB \
        WENDMARK_LOGON_USER=bench WENDMARK_LOGON_PASSWORD=bench-pw "$prefix/bin/WendmarkRemote" -se 10 16 -q 'lab\bench'
}
contains "no account yet: the logon is refused" "$(send 2>&1)" "CMQConnect failed"
hash=$(printf 'bench-pw\n' | in_root "$prefix/bin/wendmark-gateway" --hash-password)
printf 'LAB\\bench:%s\n' "$hash" >>"$top$accounts"
reload=$(sed -n 's/^ExecReload=//p' "$top$unit" | sed "s/\$MAINPID/$gateway/")
# shellcheck disable=SC2086
check "ExecReload" $reload
for _ in $(seq 100); do grep -q "accounts reloaded" "$dir/gateway.log" && break; sleep 0.1; done
contains "reloaded" "$(cat "$dir/gateway.log")" "accounts reloaded from $accounts: 1 accounts"
contains "WendmarkRemote through the service" "$(send 2>&1)" "$(printf 'Total messages:\t10 Sent')"
same "the messages are in the store" \
    "$(as_service "$prefix/bin/wendmark-queues" list 'lab\bench' | awk 'NR == 2 { print $2 }')" 10

kill -TERM "$gateway"
wait "$gateway"
same "the gateway's exit status after SIGTERM" "$?" 0
check "apt-get remove" in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q wendmark
check "the programs are gone" test ! -e "$top$prefix/bin/wendmark-gateway"
finish
