#!/usr/bin/env bash
# The manual pages as man shows them: no roff warnings, each program's page found under its
# own name, and every option that a program's own help names is told in its page.
# Usage: man_pages_test.sh MAN_DIR BIN_DIR
. "$(dirname "$0")/checks.sh"
man_dir=$1 bin=$2

# page NAME: the page as a user reads it at 80 columns; roff warnings land in $TMP/warnings.
page() {
    MANWIDTH=80 man --nj --nh --warnings -M "$man_dir" "$1" 2>"$TMP/warnings"
}

for name in WendmarkNative WendmarkMqi WendmarkRemote wendmark-queues wendmark-gateway; do
    text=$(page "$name")
    same "$name: roff warnings" "$(cat "$TMP/warnings")" ""
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        contains "$name: section $section" "$text" "$(printf '\n%s\n' "$section")"
    done
    contains "$name: its name in NAME" "$text" "$name"
done

# The options of each program's help, in its page.
for option in $("$bin/wendmark-gateway" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    contains "wendmark-gateway(8) tells $option" "$(page wendmark-gateway)" "$option"
done
queues_help=$("$bin/wendmark-queues" --help)
for word in $(printf '%s\n' "$queues_help" | grep -oE -- '^  (--)?[a-z-]+' | sort -u); do
    contains "wendmark-queues(1) tells $word" "$(page wendmark-queues)" "$word"
done
for program in WendmarkNative WendmarkMqi WendmarkRemote; do
    usage=$("$bin/$program" '-?')
    for switch in $(printf '%s\n' "$usage" | grep -oE -- '^-[a-z?]' | sort -u); do
        contains "$program(1) tells $switch" "$(page "$program")" "$switch"
    done
done
finish
