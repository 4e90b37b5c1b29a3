# Sourced by scripts/setup, scripts/demo, scripts/web and scripts/package: their steps, one line
# each.
#   step_begin NAME      NAME prefixes each line ("setup", "web", ...); a log is made for the steps
#   step WHAT COMMAND... runs COMMAND with its output kept in the log, which holds that step's
#                        output only; on a terminal a line below shows how long it has run and
#                        its last line of output, updated as it runs, and is cleared at its end;
#                        off a terminal nothing more is printed. When COMMAND fails, its output
#                        is printed and the script stops. QUILLMOOR_VERBOSE=1 shows the output as
#                        it comes.
#   step_end             removes the log (a script's EXIT trap calls it)

step_begin() {
  step_name=$1
  step_log=$(mktemp "${TMPDIR:-/tmp}/quillmoor-$step_name.XXXXXX")
}

step_end() {
  [ -z "${step_log:-}" ] || rm -f "$step_log"
}

# The progress line while a step runs: its time, then the last line of its output, cut to the
# terminal's width.
step_progress() {
  local started=$1 columns last
  columns=$(tput cols 2>/dev/null || echo 80)
  last=$(tail -n 1 "$step_log" 2>/dev/null | tr -d '\r' | tr '\t' ' ')
  last="  $((SECONDS - started)) s  $last"
  printf '\r\033[K%s' "${last:0:$((columns - 1))}"
}

step() {
  local what=$1 status=0
  shift
  echo "$step_name: $what..."
  : >"$step_log"
  if [ -n "${QUILLMOOR_VERBOSE:-}" ]; then
    "$@" </dev/null 2>&1 | tee "$step_log" || status=${PIPESTATUS[0]}
  elif [ -t 1 ]; then
    local started=$SECONDS pid
    "$@" </dev/null >"$step_log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      step_progress "$started"
      sleep 0.2
    done
    wait "$pid" || status=$?
    printf '\r\033[K'
  else
    "$@" </dev/null >"$step_log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    cat "$step_log" >&2
    echo "$step_name: failed: $*" >&2
    exit 1
  fi
}
