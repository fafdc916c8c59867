#!/usr/bin/env bash
# The bash completion of wendmark-queues, called as bash calls it, over a real store that the
# real tool lists: commands, options, directories after --dir and the store's queue names
# (typed with their backslash escaped, or quoted), and nothing where a new name is due.
# Usage: completion_test.sh COMPLETION_FILE BIN_DIR
. "$(dirname "$0")/checks.sh"
. "$1"
tool=$2/wendmark-queues
store=$TMP/store
check "queues for the test" "$tool" --dir "$store" create 'lab\bench' 'lab\Backlog' 'lab\my queue' 'other\q'

# completions WORD...: what completing the last word of the command line offers, one a line.
completions() {
    COMP_WORDS=("$tool" "$@")
    COMP_CWORD=$#
    _wendmark_queues
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

lines() { printf '%s\n' "$@" | sort; }

same "commands and options" "$(completions '')" \
    "$(lines --dir --help --version create delete explain list purge show)"
same "a command begun" "$(completions pu)" "purge"
same "every queue" "$(completions --dir "$store" delete '')" "$(lines 'lab\Backlog' 'lab\bench' 'lab\my queue' 'other\q')"
same "an escaped backslash, any case" "$(completions --dir "$store" show 'LAB\\b')" "$(lines 'lab\Backlog' 'lab\bench')"
same "in single quotes" "$(completions --dir "$store" purge "'lab\\be")" 'lab\bench'
same "in double quotes" "$(completions --dir "$store" list '"lab\\my')" 'lab\my queue'
same "a name with a blank, escaped" "$(completions --dir "$store" list 'lab\\my\ q')" 'lab\my queue'
same "the store of WENDMARK_QM_DIR" "$(WENDMARK_QM_DIR=$store completions show o)" 'other\q'
same "after the names already given" "$(completions --dir "$store" delete 'other\\q' 'lab\\m')" 'lab\my queue'
same "create wants a new name" "$(completions --dir "$store" create '')" ""
same "explain wants a status" "$(completions --dir "$store" explain '')" ""
same "an unknown store lists nothing" "$(completions --dir "$TMP/none" delete '')" ""
check "and is not created" test ! -e "$TMP/none"
mkdir -p "$TMP/dirs/alpha" "$TMP/dirs/beta"
same "a directory after --dir" "$(completions --dir "$TMP/dirs/al")" "$TMP/dirs/alpha"
finish
