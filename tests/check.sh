# Sourced by the shell tests: a count of checks and failures, and one check.
checks=0
failures=0
# Output that fails every check that shows it (set by a test, empty by default).
forbidden=${forbidden:-}
# check STATUS PATTERN COMMAND...: COMMAND exits with STATUS and its output
# (standard output and error) matches PATTERN, an extended regular expression
# over the whole output, lines and all ("" matches anything). A line end in
# PATTERN stands for the output's own: grep -E would read it as "or".
check() {
  local want=$1 pattern=${2//$'\n'/.} output status
  shift 2
  checks=$((checks + 1))
  output=$("$@" 2>&1)
  status=$?
  if [[ $status != "$want" ]] || ! grep -Ezq -- "$pattern" <<<"$output" ||
    [[ -n $forbidden && $output == *"$forbidden"* ]]; then
    echo "FAIL: $* exited $status (want $want), said: $output (want /$pattern/${forbidden:+, and no \"$forbidden\"})"
    failures=$((failures + 1))
  fi
}
