# bash completion of wendmark-queues: its commands and options, and for delete, list, purge and
# show the names of the queues in the store it would open (--dir DIR, else WENDMARK_QM_DIR).

# The queue names of the store, one a line: the list without its heading and its number columns.
# Only a store that is there is listed: the tool would create a missing one, and a key press
# must not leave directories behind.
_wendmark_queues_names() {
    local tool=$1 dir=${2:-${WENDMARK_QM_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/wendmark}}
    [[ -d $dir ]] || return
    "$tool" --dir "$dir" list 2>/dev/null | sed -E -e 1d -e 's/([[:space:]]+[0-9]+)+[[:space:]]*$//'
}

# The word being completed as the shell will read it: without its opening quote, and without
# the backslashes that escape characters outside quotes (a queue name has one: MACHINE\QUEUE).
_wendmark_queues_dequote() {
    local word=$1
    case $word in
    \'*) word=${word#\'} ;;
    \"*) word=${word#\"}; word=${word//\\\\/\\} ;;
    *) word=${word//\\\\/$'\001'}; word=${word//\\/}; word=${word//$'\001'/\\} ;;
    esac
    printf '%s' "$word"
}

_wendmark_queues() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local tool=${COMP_WORDS[0]/#\~/$HOME} command= dir= i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --dir) dir=${COMP_WORDS[i + 1]/#\~/$HOME}; ((i++)) ;;
        -*) ;;
        *) [[ -z $command ]] && command=${COMP_WORDS[i]} ;;
        esac
    done
    COMPREPLY=()
    if [[ $prev == --dir ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    if [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "create delete list purge show explain --dir --help --version" -- "$cur")
        return
    fi
    case $command in
    delete | list | purge | show) ;;
    *) return ;; # create takes new names, explain statuses
    esac
    # Readline quotes what is inserted (the backslash of a name) as it quotes file names.
    compopt -o filenames 2>/dev/null
    local word name
    word=$(_wendmark_queues_dequote "$cur")
    while IFS= read -r name; do
        [[ ${name,,} == "${word,,}"* ]] && COMPREPLY+=("$name") # names compare without case
    done < <(_wendmark_queues_names "$tool" "$dir")
}

complete -F _wendmark_queues wendmark-queues
