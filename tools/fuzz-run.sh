#!/usr/bin/env bash
# Runs the libFuzzer targets of build-fuzz from their seed corpora and reports what they did:
# executions per target and in all, and every crash, leak, hang or out-of-memory input found
# (kept under build-fuzz/fuzz-artifacts). The committed corpora are only read; what a run
# learns goes to build-fuzz/fuzz-work/<target>, which later runs start from as well.
#   tools/fuzz-run.sh [-t seconds per target] [-p targets at once] [target...]
# Exits non-zero when any target found something or could not run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=5
parallel=1
while getopts "t:p:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    p) parallel="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [-p parallel] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$here/build-fuzz"
bins="$build/tests/fuzz"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$here/tests/fuzz/corpus" && ls)
fi
logs="$build/fuzz-logs"
artifacts="$build/fuzz-artifacts"
mkdir -p "$logs" "$artifacts"

run_one() {
  local t="$1" work="$build/fuzz-work/$1"
  mkdir -p "$work"
  # -timeout: an input running 10 s is a hang; leaks are checked after every input.
  "$bins/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work" "$here/tests/fuzz/corpus/$t" >"$logs/$t.log" 2>&1
}
export -f run_one
export build bins seconds here logs artifacts

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {} || true'

total=0
for t in "${targets[@]}"; do
  log="$logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  if [ -z "$runs" ] || grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM: working on the last Unit|out-of-memory' "$log"; then
    echo "FAIL $t (see $log)"
    grep -E '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM|out-of-memory|Test unit written' "$log" | head -5
    status=1
    runs=${runs:-0}
  else
    echo "ok   $t $runs executions"
  fi
  total=$((total + runs))
done
echo "total executions: $total"
crashes=$(ls "$artifacts" 2>/dev/null | wc -l)
echo "artifacts (crashes, leaks, hangs): $crashes in $artifacts"
[ "$crashes" -eq 0 ] || status=1
exit $status
