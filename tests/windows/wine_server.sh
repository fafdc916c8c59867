#!/usr/bin/env bash
# One Wine server for the whole run of the Windows tests, in the prefix WINEPREFIX names.
#   tests/windows/wine_server.sh start WINESERVER WINE [WINE ARGS...]
#     makes the prefix (Wine's first start in it) and leaves a persistent server running;
#   tests/windows/wine_server.sh stop WINESERVER
#     ends that server and whatever still runs in the prefix.
# A server started by a program ends a few seconds after the prefix's last program, and a
# program that starts while it ends is cut off before it runs (status 1, "wine client
# error:0: recvmsg: Connection reset by peer"). The tests start many programs one after
# another, sometimes seconds apart; this server waits a minute after the last program before
# it ends, so none meets that moment, and a run cut short leaves no server for long.
set -euo pipefail
action=$1 wineserver=$2
case "$action" in
  start)
    wine=("${@:3}")
    "${wine[@]}" cmd /c exit 0
    # The first start's server ends on its own; the persistent one takes over after it. It
    # gets no descriptor of this script's, so CTest does not wait for it.
    "$wineserver" --wait
    "$wineserver" --persistent=60 </dev/null >/dev/null 2>&1
    # Wine's own services start with a server's first program and keep its standard error
    # open; started here, they hold no test's output, which CTest would wait for.
    "${wine[@]}" cmd /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" --kill || true
    "$wineserver" --wait
    ;;
  *) echo "usage: wine_server.sh start WINESERVER WINE... | stop WINESERVER" >&2; exit 2 ;;
esac
