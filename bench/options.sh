# The options every comparison table script of bench/ takes, read in one place (source this file).
# bench_options WHO HELP_END ARG...: reads --quick, --repeat N, --build DIR, --csv FILE and
# --help (lines 2 to HELP_END of the script's opening comment) into quick, repeat, build and
# csv, whose defaults the script sets first. Any other option goes to the script's own
# script_option OPTION [VALUE], which takes it (setting option_values to the number of values
# it took) or returns 1 for an option it does not know. A repeat that is no count becomes 5
# runs per row, 1 with --quick.
bench_options() {
  local who=$1 help_end=$2
  shift 2
  while [ $# -gt 0 ]; do
    option_values=0
    case $1 in
      --quick) quick=1 ;;
      --repeat) repeat=${2:?--repeat wants a number}; shift ;;
      --build) build=${2:?--build wants a folder}; shift ;;
      --csv) csv=${2:?--csv wants a file}; shift ;;
      -h | --help) sed -n "2,${help_end}p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *)
        script_option "$@" || { echo "$who: unknown option $1 (see --help)" >&2; exit 2; }
        shift "$option_values"
        ;;
    esac
    shift
  done
  [[ $repeat =~ ^[1-9][0-9]*$ ]] || repeat=$([ "$quick" = 1 ] && echo 1 || echo 5)
}
