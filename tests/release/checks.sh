# Shared by the release tests (sourced): checks that name what they expected, a count of
# failures, a temporary directory removed on exit, and the closing line.
set -uo pipefail

failures=0
checks=0
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

fail() { # fail MESSAGE...
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check DESCRIPTION COMMAND...: the command must succeed; its output is shown when it does not.
check() {
    local what=$1 out
    shift
    checks=$((checks + 1))
    if ! out=$("$@" 2>&1); then
        fail "$what: '$*' failed"
        printf '%s\n' "$out" >&2
    fi
}

# contains DESCRIPTION TEXT NEEDLE: the text must hold the needle.
contains() {
    checks=$((checks + 1))
    case $2 in
    *"$3"*) ;;
    *) fail "$1: no '$3' in:"; printf '%s\n' "$2" >&2 ;;
    esac
}

# same DESCRIPTION GOT WANTED
same() {
    checks=$((checks + 1))
    [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
}

# finish: the closing line, and the exit status.
finish() {
    if [ "$checks" -eq 0 ]; then
        echo "no check was made" >&2
        exit 1
    fi
    echo "$((checks - failures)) passed, $failures failed"
    [ "$failures" -eq 0 ]
}
