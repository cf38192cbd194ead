#!/usr/bin/env bash
# The soak: one game double run with every feature on (tools/soak.ini) and game worker threads
# hammering locks, heap and hashtables beside the frame loop for SECONDS; then the double's checks
# (counts, payloads, table entries) and the summaries in the log. Prints figures and PASS or FAIL.
set -uo pipefail
build="$1"
seconds="${2:?usage: ./dev soak SECONDS [WORKERS]}"
workers="${3:-8}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
dir="${SOAK_DIR:-$build/soak}"  # a long run elsewhere keeps its folder while short ones run
make_game_folder "$build" "$dir"
cp "$here/soak.ini" "$dir/Data/fose/plugins/Vorlane.ini"

echo "soak: $seconds s, $workers game worker threads besides the main thread, $(nproc) cores, started $(date -u +%FT%TZ)"
run_game "$dir" --soak "$seconds" --soak-workers "$workers"
code=$?
# Both files are written by Windows programs: CR LF line ends, read here without the CR.
results="$dir/results.lf"
log="$dir/Vorlane.lf"
tr -d '\r' <"$dir/results.txt" >"$results"
tr -d '\r' <"$dir/Vorlane.log" >"$log"
failures=()
[ "$code" = 0 ] || failures+=("the double ended with exit code $code")
grep -qx "end 0" "$results" || failures+=("the session did not reach its end")

# word NAME KEY: the value after KEY in the first record NAME.
word() { awk -v name="$1" -v key="$2" '$1 == name { for (i = 2; i < NF; i++) if ($i == key) { print $(i + 1); exit } }' "$results"; }

echo "duration: $(word soak seconds) s; threads: $(word soak threads); frames: $(word soak frames);" \
  "peak working set: $(word soak peak_working_set_kb) KB"
echo "operations: critical sections $(word soak cs), light critical sections $(word soak lcs)," \
  "heap $(word soak heap), hashtable lookups $(word soak lookups), timed calls $(word soak calls)"
echo "hashtables: $(word soak_tables tables) tables, $(word soak_tables entries) entries inserted by the main thread"

while read -r _ name expected actual verdict; do
  echo "count $name: $actual of $expected ($verdict)"
  [ "$verdict" = exact ] || failures+=("count $name is $actual, expected $expected")
done < <(grep '^soak_lock ' "$results")

corrupt="$(word soak_heap corrupt)" misaligned="$(word soak_heap misaligned)" failed="$(word soak_heap failed)"
echo "heap payloads: $corrupt corrupt, $misaligned misaligned, $failed failed of $(word soak_heap operations) operations"
[ "$corrupt$misaligned$failed" = 000 ] || failures+=("heap: corrupt $corrupt misaligned $misaligned failed $failed")

entries="$(word soak_tables entries)" found="$(word soak_tables found)" reached="$(word soak_tables reached)"
wrong="$(word soak_tables wrong_bucket)" missing="$(word soak_tables missing)"
echo "table entries: $found of $entries found by lookup, $reached in a bucket, $wrong in a wrong bucket," \
  "$(word soak_tables transient_misses) lookups missed during a resize and found after, $missing missing"
[ -n "$entries" ] && [ "$found" = "$entries" ] && [ "$reached" = "$entries" ] && [ "$wrong$missing" = 00 ] ||
  failures+=("tables: $found found, $reached reached of $entries, $wrong wrong bucket, $missing missing")
grep -qx "soak_result pass" "$results" || failures+=("the double's own checks failed")

lock_summaries="$(grep -c '^Critical Sections summary(PD3): ' "$log")"
heap_lines="$(grep -c '^Memory Performance: ' "$log")"
table_summaries="$(grep -cx 'hashtables summary' "$log")"
call_reports="$(grep -c '^beginning of CallPerf data @ time ' "$log")"
named_lines="$(grep -c '^    0 0040C110->0040C180 .* soak timed work$' "$log")"
echo "log: $lock_summaries lock summaries, $heap_lines heap profile lines, $table_summaries hashtable summaries," \
  "$call_reports call profiler reports ($named_lines lines of the named call), $(wc -l <"$log") lines"
[ "$lock_summaries" -ge 1 ] || failures+=("no lock summary in the log")
[ "$table_summaries" -ge 1 ] || failures+=("no hashtable summary in the log")
# The heap line needs 2^28 cycles spent in timed heap operations; asked for with a wide margin.
if [ "$(word soak_heap cycles)" -ge $((1 << 31)) ]; then
  [ "$heap_lines" -ge 1 ] || failures+=("no heap profile line in the log")
fi
# A report is due once the main thread has folded its events at least 15 s after start-up.
if [ "$(word soak_calls main_after_15s)" -ge 33 ]; then
  [ "$call_reports" -ge 1 ] && [ "$named_lines" -ge 1 ] || failures+=("no call profiler report in the log")
fi

echo "results: $dir/results.txt; log: $dir/Vorlane.log"
if [ "${#failures[@]}" -eq 0 ]; then
  echo "PASS"
else
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi
