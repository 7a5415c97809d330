# Sourced by scripts that run in phases (.ci/run): `phase <name> <command>...` prints a banner,
# runs the command and prints how long it took; a failing phase ends the script with its status.
# `phase_summary` lists every phase with its duration; `phase_test_total` adds up the
# "N passed, M failed" lines the phases printed into one.
_phase_names=()
_phase_log="$(mktemp)"
trap 'rm -f "$_phase_log"' EXIT
_phase_seconds=()
_phase_start_all=$SECONDS

_phase_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

phase() {
  local name="$1" start=$SECONDS status=0
  shift
  echo
  echo "==== ${name} ($(date -u +%H:%M:%S) UTC, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
  # Inside a list that ends in ||, a failure does not end the script before its status is kept.
  { "$@" 2>&1 | tee -a "$_phase_log"; status=${PIPESTATUS[0]}; } || true
  local took=$((SECONDS - start))
  _phase_names+=("$name")
  _phase_seconds+=("$took")
  echo "==== ${name}: $(_phase_clock "$took")$( ((status)) && echo ", failed with status $status")"
  if ((status)); then
    phase_summary
    phase_test_total
    exit "$status"
  fi
}

phase_summary() {
  echo
  echo "==== durations"
  local i
  for i in "${!_phase_names[@]}"; do
    printf '  %-40s %s\n' "${_phase_names[$i]}" "$(_phase_clock "${_phase_seconds[$i]}")"
  done
  printf '  %-40s %s\n' "total" "$(_phase_clock $((SECONDS - _phase_start_all)))"
}

phase_test_total() {
  awk '/^[0-9]+ passed, [0-9]+ failed$/ { passed += $1; failed += $3; seen = 1 }
       END { if (seen) printf "%d passed, %d failed\n", passed, failed }' "$_phase_log"
}
