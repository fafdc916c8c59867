#!/usr/bin/env bash
# Smoke test of compare.sh (or of another table script with its count of rows, such as
# bench/amqp/compare_amqp.sh 6): a --quick session (one short run per row, redis never
# installed) must end well and leave a CSV in which every row that ran has positive rates and
# a ratio; only the redis rows may be skipped, and only when redis-server is absent.
#   bench/compare/quick_test.sh BUILD_DIR [SCRIPT ROWS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: quick_test.sh BUILD_DIR [SCRIPT ROWS]}
script=${2:-$here/compare.sh} expected=${3:-14}
csv=$(mktemp "${TMPDIR:-/tmp}/compare-quick.XXXXXX.csv")
trap 'rm -f "$csv"' EXIT
options=(--quick --build "$build" --csv "$csv")
[ "$script" = "$here/compare.sh" ] && options+=(--no-install)
"$script" "${options[@]}" >/dev/null
have_redis=0
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null && command -v redis-cli >/dev/null && have_redis=1
# Labels are quoted and hold commas, so the numbers are read from the end of each line.
awk -v have_redis="$have_redis" -v expected="$expected" '
  NR == 1 { next }
  {
    rows++
    n = split($0, f, ",")
    skipped = (f[n] == "" && f[n - 1] == "")
    if (skipped) {
      if ($0 !~ /redis/ || have_redis) { print "row " rows " did not run: " $0; bad++ }
      next
    }
    # ours_median to ratio_max are fields n-10 .. n-2 (then ours_runs, anchor_runs)
    for (i = n - 10; i <= n - 2; i++) if (!(f[i] + 0 > 0)) { print "row " rows " has no rate: " $0; bad++; next }
  }
  END {
    if (rows != expected) { print "expected " expected " rows, found " rows; bad++ }
    exit bad > 0
  }' "$csv"
echo "$(basename "$script") --quick: every row ran"
