# The table's machinery that bench/compare/compare.sh and bench/amqp/compare_amqp.sh share
# (source this file): bounded runs, reading a rate, rows of ours beside an anchor run in turn,
# and the table with medians, min-max and ratios taken run by run, also as CSV.
# The caller sets: who (the prefix of its messages), limit (seconds a run may take), repeat
# (runs per row); it may define row_skipped ANCHOR-COMMAND (true: the row is skipped), which may
# set skip_reason, what the table prints in the place of that row's figures.

row_skipped() { return 1; }
skip_reason=skipped

# run_stalled: called while a run is over its time and before it is killed, to show on
# standard error what it waits for (the caller's queues, consumers, logs); by default nothing.
run_stalled() { :; }

steps=''        # every bounded run so far with its seconds, shown when one fails
bounded_pid=''  # the run under way, for the caller's cleanup (stop_bounded)

# stop_bounded: ends the run under way, if any (the caller's cleanup calls it).
stop_bounded() {
  [ -n "$bounded_pid" ] && kill -KILL "$bounded_pid" 2>/dev/null || true
}

# bounded LOG COMMAND...: runs it with its output in LOG, killed after $limit seconds; a failure
# shows the command, its output, what a run over its time waited for, and the runs before it
# with their times, so that a failure under load says which step was slow.
bounded() {
  local log=$1; shift
  local started=${EPOCHREALTIME/[.,]/} status=0 ended=0 took
  "$@" >"$log" 2>&1 &
  bounded_pid=$!
  if ! timeout "$limit" tail --pid="$bounded_pid" -s 0.1 -f /dev/null; then
    echo "$who: over ${limit} s, the state while it waits: $*" >&2
    run_stalled
    kill -TERM "$bounded_pid" 2>/dev/null || true
    timeout 5 tail --pid="$bounded_pid" -s 0.1 -f /dev/null || kill -KILL "$bounded_pid" 2>/dev/null || true
    status=124
  fi
  wait "$bounded_pid" || ended=$?
  [ "$status" != 0 ] || status=$ended
  bounded_pid=''
  took=$(( ${EPOCHREALTIME/[.,]/} - started ))
  steps+=$(printf '  %4d.%02d s, status %d: %s' $((took / 1000000)) $((took % 1000000 / 10000)) "$status" "$*")$'\n'
  if [ "$status" != 0 ]; then
    echo "$who: failed or over ${limit} s: $*" >&2
    sed 's/^/  | /' "$log" >&2
    echo "$who: the runs so far, with their times (load $(cut -d' ' -f1-3 /proc/loadavg)):" >&2
    printf '%s' "$steps" >&2
    return 1
  fi
}

# The rate a run printed: "Benchmark: N messages per second" (ours) or "rate N ..." (anchors).
read_rate() { # read_rate LOG
  rate=$(sed -n 's/^Benchmark:[[:space:]]*\([0-9.][0-9.]*\) messages per second.*/\1/p; s/^rate \([0-9.][0-9.]*\) .*/\1/p' "$1" | head -n 1)
  if [ -z "$rate" ]; then
    echo "$who: no rate in the output:" >&2
    sed 's/^/  | /' "$1" >&2
    return 1
  fi
}

declare -A samples  # "COMMAND#RUN" -> rate: a command that two rows share runs once per run
run=0

# sample COMMAND...: the rate of run $run of the command, measured once.
sample() {
  local key="$*#$run"
  if [ -z "${samples[$key]:-}" ]; then
    "$@"
    samples[$key]=$rate
  fi
  rate=${samples[$key]}
}

# stats VALUES...: sets median, low and high.
stats() {
  local sorted
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -g)
  local n=${#sorted[@]}
  low=${sorted[0]} high=${sorted[n - 1]}
  if [ $((n % 2)) = 1 ]; then
    median=${sorted[n / 2]}
  else
    median=$(awk -v a="${sorted[n / 2 - 1]}" -v b="${sorted[n / 2]}" 'BEGIN { printf "%.6f", (a + b) / 2 }')
  fi
}

rows=()
# row OURS-LABEL ANCHOR-LABEL TARGET OURS-COMMAND ANCHOR-COMMAND: a row of the table, unless the
# caller's $only (an extended regular expression) is set and matches neither label.
row() {
  [[ -z ${only:-} || "$1 $2" =~ $only ]] || return 0
  rows+=("$1|$2|$3|$4|$5")
}

declare -A ours_runs anchor_runs skipped_why
# run_rows: every row $repeat times, ours and the anchor in turn.
run_rows() {
  local i ours_label anchor_label target ours anchor
  for ((run = 1; run <= repeat; run++)); do
    for i in "${!rows[@]}"; do
      IFS='|' read -r ours_label anchor_label target ours anchor <<<"${rows[$i]}"
      if row_skipped "$anchor"; then
        skipped_why[$i]=$skip_reason
        continue
      fi
      echo "$who: run $run/$repeat: $ours_label / $anchor_label" >&2
      # shellcheck disable=SC2086  # the commands are words on purpose
      sample $ours
      ours_runs[$i]+="$rate "
      # shellcheck disable=SC2086
      sample $anchor
      anchor_runs[$i]+="$rate "
    done
  done
}

# print_table CSV: the table on standard output, the same as CSV in the file.
print_table() {
  local csv=$1 i ours_label anchor_label target ours anchor om ol oh am al ah rm rl rh
  printf 'row,ours,anchor,target,runs,ours_median,ours_min,ours_max,anchor_median,anchor_min,anchor_max,' >"$csv"
  printf 'ratio_median,ratio_min,ratio_max,ours_runs,anchor_runs\n' >>"$csv"
  echo
  echo "| ours | anchor | ours, messages/s: median (min-max) | anchor: median (min-max) | ratio: median (min-max) | target |"
  echo "|---|---|---|---|---|---|"
  for i in "${!rows[@]}"; do
    IFS='|' read -r ours_label anchor_label target ours anchor <<<"${rows[$i]}"
    if [ -z "${ours_runs[$i]:-}" ]; then
      echo "| $ours_label | $anchor_label | ${skipped_why[$i]:-skipped} | | | $target |"
      printf '%s,"%s","%s","%s",0,,,,,,,,,,,\n' $((i + 1)) "$ours_label" "$anchor_label" "$target" >>"$csv"
      continue
    fi
    # shellcheck disable=SC2086
    stats ${ours_runs[$i]}
    om=$median ol=$low oh=$high
    # shellcheck disable=SC2086
    stats ${anchor_runs[$i]}
    am=$median al=$low ah=$high
    # shellcheck disable=SC2046,SC2086
    stats $(paste -d' ' <(tr ' ' '\n' <<<"${ours_runs[$i]% }") <(tr ' ' '\n' <<<"${anchor_runs[$i]% }") |
      awk '{ printf "%.4f\n", $1 / $2 }')
    rm=$median rl=$low rh=$high
    printf '| %s | %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.2f (%.2f-%.2f) | %s |\n' "$ours_label" "$anchor_label" \
      "$om" "$ol" "$oh" "$am" "$al" "$ah" "$rm" "$rl" "$rh" "$target"
    printf '%s,"%s","%s","%s",%s,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.2f,%.2f,%.2f,%s,%s\n' $((i + 1)) "$ours_label" \
      "$anchor_label" "$target" "$repeat" "$om" "$ol" "$oh" "$am" "$al" "$ah" "$rm" "$rl" "$rh" \
      "${ours_runs[$i]% }" "${anchor_runs[$i]% }" >>"$csv"
  done
  echo
  echo "CSV: $csv"
}
