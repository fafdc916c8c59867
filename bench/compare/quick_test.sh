#!/usr/bin/env bash
# Smoke test of compare.sh (or of another table script with its count of rows, such as
# bench/amqp/compare_amqp.sh 6): a --quick session (one short run per row, redis never
# installed) must end well and leave a CSV in which every row that ran has positive rates and
# a ratio; only the redis rows may be skipped, and only when redis-server is absent. compare.sh
# leaves out its deepest queues (--max-depth) and runs its remote rows on two placements: the
# CPUs this test may use, and one of them with a CPU no machine has (taskset alone would
# quietly leave that out), whose rows must be skipped with the reason in the table.
#   bench/compare/quick_test.sh BUILD_DIR [SCRIPT ROWS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: quick_test.sh BUILD_DIR [SCRIPT ROWS]}
script=${2:-$here/compare.sh} expected=${3:-35}
csv=$(mktemp "${TMPDIR:-/tmp}/compare-quick.XXXXXX.csv")
table=$(mktemp "${TMPDIR:-/tmp}/compare-quick.XXXXXX.md")
trap 'rm -f "$csv" "$table"' EXIT
options=(--quick --build "$build" --csv "$csv")
absent=''  # the placement whose rows must be skipped
if [ "$script" = "$here/compare.sh" ]; then
  mine=$(taskset -p -c $$ | sed 's/.*: //')
  absent="${mine%%[-,]*},4095"
  options+=(--no-install --max-depth 3000 --placements "$mine $absent")
fi
"$script" "${options[@]}" >"$table"
have_redis=0
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null && command -v redis-cli >/dev/null && have_redis=1
# Labels are quoted and hold commas, so the numbers are read from the end of each line.
awk -v have_redis="$have_redis" -v expected="$expected" -v absent="on cores $absent\"" '
  NR == 1 { next }
  {
    rows++
    n = split($0, f, ",")
    skipped = (f[n] == "" && f[n - 1] == "")
    unplaceable = (absent != "on cores \"" && index($0, absent) > 0)
    if (unplaceable && !skipped) { print "row " rows " ran on a CPU that is not there: " $0; bad++; next }
    if (skipped) {
      if (!unplaceable && ($0 !~ /redis/ || have_redis)) { print "row " rows " did not run: " $0; bad++ }
      next
    }
    # ours_median to ratio_max are fields n-10 .. n-2 (then ours_runs, anchor_runs)
    for (i = n - 10; i <= n - 2; i++) if (!(f[i] + 0 > 0)) { print "row " rows " has no rate: " $0; bad++; next }
  }
  END {
    if (rows != expected) { print "expected " expected " rows, found " rows; bad++ }
    exit bad > 0
  }' "$csv"
if [ -n "$absent" ]; then
  ! grep -F "of 10000 queued" "$table" || { echo "--max-depth 3000 left a queue of 10000 in the table"; exit 1; }
  reasons=$(grep -c "on cores $absent | skipped: no CPU 4095 here" "$table" || true)
  [ "$reasons" = 4 ] || { echo "the 4 rows on cores $absent do not say why they were skipped:"; cat "$table"; exit 1; }
fi
echo "$(basename "$script") --quick: every row ran"
