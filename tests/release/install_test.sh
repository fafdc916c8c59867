#!/usr/bin/env bash
# `cmake --install BUILD --prefix DIR`: everything lands under DIR (nothing in /etc or
# elsewhere), the installed programs run, and the files a user and systemd look for are there.
# Usage: install_test.sh BUILD_DIR
. "$(dirname "$0")/checks.sh"
build=$1 prefix=$TMP/prefix

check "cmake --install" cmake --install "$build" --prefix "$prefix"
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt")
same "files installed outside the prefix" "$outside" ""
for program in WendmarkNative WendmarkMqi WendmarkRemote wendmark-gateway wendmark-queues; do
    check "$program installed" test -x "$prefix/bin/$program"
done
contains "the installed tool runs" "$("$prefix/bin/wendmark-queues" explain 2085)" "MQRC_UNKNOWN_OBJECT_NAME"
contains "a benchmark program runs" "$("$prefix/bin/WendmarkNative" '-?')" "usage: WendmarkNative"
for page in man1/wendmark.1 man1/WendmarkNative.1 man1/WendmarkMqi.1 man1/WendmarkRemote.1 man1/wendmark-queues.1 \
    man8/wendmark-gateway.8; do
    check "manual page $page" test -s "$prefix/share/man/$page"
done
check "the unit file" test -s "$prefix/lib/systemd/system/wendmark-gateway.service"
check "the completion" test -s "$prefix/share/bash-completion/completions/wendmark-queues"
check "the example accounts" test -s "$prefix/share/doc/wendmark/accounts.example"
same "the service's accounts file, for the gateway's group alone" "$(stat -c %a "$prefix/etc/wendmark/accounts")" 640
finish
