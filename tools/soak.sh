#!/usr/bin/env bash
# The soak: one game double run with every feature on (tools/soak.ini) and game worker threads
# hammering locks, heap and hashtables beside the frame loop for SECONDS, with locks, threads and
# blocks coming and going; then the double's checks (counts, payloads, table entries) and the
# summaries in the log. Prints figures and PASS or FAIL. With --baseline the same soak runs again
# without the plug-in, and the figures of both runs are printed side by side. SOAK_INI names another
# settings file than tools/soak.ini, SOAK_DIR another folder.
set -uo pipefail
build="$1"
shift
usage="usage: ./dev soak SECONDS [WORKERS] [--baseline]"
seconds="" workers=8 baseline=0
for arg in "$@"; do
  case "$arg" in
    --baseline) baseline=1 ;;
    *[!0-9]* | "") echo "$usage" >&2; exit 2 ;;
    *) if [ -z "$seconds" ]; then seconds="$arg"; else workers="$arg"; fi ;;
  esac
done
[ -n "$seconds" ] || { echo "$usage" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
dir="${SOAK_DIR:-$build/soak}"  # a long run elsewhere keeps its folder while short ones run
failures=()

# run_soak DIR plugin|none: lays out the folder, runs the double, leaves results.lf (and Vorlane.lf).
run_soak() {
  local at="$1" plugin="$2" extra=()
  make_game_folder "$build" "$at" "$plugin"
  cp "${SOAK_INI:-$here/soak.ini}" "$at/Data/fose/plugins/Vorlane.ini"
  [ "$plugin" = plugin ] || extra=(--no-plugin)
  run_game "$at" --soak "$seconds" --soak-workers "$workers" "${extra[@]}"
  echo "$?" >"$at/exit_code"
  # Both files are written by Windows programs: CR LF line ends, read here without the CR.
  tr -d '\r' <"$at/results.txt" >"$at/results.lf"
  [ -f "$at/Vorlane.log" ] && tr -d '\r' <"$at/Vorlane.log" >"$at/Vorlane.lf"
  return 0
}

# word NAME KEY: the value after KEY in the first record NAME of $results.
word() { awk -v name="$1" -v key="$2" '$1 == name { for (i = 2; i < NF; i++) if ($i == key) { print $(i + 1); exit } }' "$results"; }

# check_soak DIR LABEL: prints the run's figures and adds what failed, prefixed by LABEL.
check_soak() {
  local at="$1" label="$2"
  results="$at/results.lf"
  local fails=()
  [ "$(cat "$at/exit_code")" = 0 ] || fails+=("the double ended with exit code $(cat "$at/exit_code")")
  grep -qx "end 0" "$results" || fails+=("the session did not reach its end")
  echo "duration: $(word soak seconds) s; threads: $(word soak threads); frames: $(word soak frames);" \
    "peak working set: $(word soak peak_working_set_kb) KB"
  echo "operations: critical sections $(word soak cs), light critical sections $(word soak lcs)," \
    "heap $(word soak heap), hashtable lookups $(word soak lookups), timed calls $(word soak calls)"
  echo "hashtables: $(word soak_tables tables) tables, $(word soak_tables entries) entries inserted by the main thread"

  while read -r _ name expected actual verdict; do
    echo "count $name: $actual of $expected ($verdict)"
    [ "$verdict" = exact ] || fails+=("count $name is $actual, expected $expected")
  done < <(grep '^soak_lock ' "$results")

  local corrupt failed misaligned
  corrupt="$(word soak_heap corrupt)" misaligned="$(word soak_heap misaligned)" failed="$(word soak_heap failed)"
  echo "heap payloads: $corrupt corrupt, $misaligned misaligned, $failed failed of $(word soak_heap operations) operations"
  [ "$corrupt$misaligned$failed" = 000 ] || fails+=("heap: corrupt $corrupt misaligned $misaligned failed $failed")

  local blocks freed reallocated held_corrupt
  blocks="$(word soak_preload blocks)" freed="$(word soak_preload freed)"
  reallocated="$(word soak_preload reallocated)" held_corrupt="$(word soak_preload corrupt)"
  echo "blocks from before the load: $freed freed and $reallocated reallocated of $blocks," \
    "$(word soak_preload taken_after_run) of them after the run, $held_corrupt corrupt"
  [ -n "$blocks" ] && [ "$((freed + reallocated))" = "$blocks" ] && [ "$held_corrupt" = 0 ] ||
    fails+=("blocks from before the load: $freed freed, $reallocated reallocated of $blocks, $held_corrupt corrupt")

  local made wrong touched lcs_wrong
  made="$(word soak_churn cs_made)" wrong="$(word soak_churn cs_wrong)"
  touched="$(word soak_churn touched_after_delete)" lcs_wrong="$(word soak_churn lcs_wrong)"
  echo "churn: $made critical sections made and deleted ($(word soak_churn cs_spin) with a spin count," \
    "$(word soak_churn cs_ops) acquisitions), $wrong wrong counts, $touched written after their delete;" \
    "$(word soak_churn lcs_made) new light critical sections ($(word soak_churn lcs_ops) acquisitions)," \
    "$lcs_wrong wrong counts; $(word soak_threads started) threads started and ended"
  [ -n "$made" ] && [ "$made" -gt 0 ] && [ "$wrong$touched$lcs_wrong" = 000 ] ||
    fails+=("churn: $made made, $wrong wrong, $touched touched after delete, $lcs_wrong light wrong")

  local entries found reached wrong_bucket missing
  entries="$(word soak_tables entries)" found="$(word soak_tables found)" reached="$(word soak_tables reached)"
  wrong_bucket="$(word soak_tables wrong_bucket)" missing="$(word soak_tables missing)"
  echo "table entries: $found of $entries found by lookup, $reached in a bucket, $wrong_bucket in a wrong bucket," \
    "$(word soak_tables transient_misses) lookups missed during a resize and found after, $missing missing"
  [ -n "$entries" ] && [ "$found" = "$entries" ] && [ "$reached" = "$entries" ] && [ "$wrong_bucket$missing" = 00 ] ||
    fails+=("tables: $found found, $reached reached of $entries, $wrong_bucket wrong bucket, $missing missing")
  grep -qx "soak_result pass" "$results" || fails+=("the double's own checks failed")
  local f
  for f in "${fails[@]}"; do failures+=("$label$f"); done
  return 0
}

# check_log DIR: the summaries due in the plug-in's log.
check_log() {
  local log="$1/Vorlane.lf"
  results="$1/results.lf"
  local lock_summaries heap_lines table_summaries call_reports named_lines
  lock_summaries="$(grep -c '^Critical Sections summary(PD3): ' "$log")"
  heap_lines="$(grep -c '^Memory Performance: ' "$log")"
  table_summaries="$(grep -cx 'hashtables summary' "$log")"
  call_reports="$(grep -c '^beginning of CallPerf data @ time ' "$log")"
  named_lines="$(grep -c '^    0 0040C110->0040C180 .* soak timed work$' "$log")"
  echo "log: $lock_summaries lock summaries, $heap_lines heap profile lines, $table_summaries hashtable summaries," \
    "$call_reports call profiler reports ($named_lines lines of the named call), highest thread serial" \
    "$(sed -n 's/^thead .* serial# \([0-9]*\)$/\1/p' "$log" | sort -n | tail -1), $(wc -l <"$log") lines"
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
}

echo "soak: $seconds s, $workers game worker threads besides the main thread, $(nproc) cores, started $(date -u +%FT%TZ)"
run_soak "$dir" plugin
check_soak "$dir" ""
check_log "$dir"
echo "results: $dir/results.txt; log: $dir/Vorlane.log"

if [ "$baseline" = 1 ]; then
  base="${dir}_without"
  echo
  echo "the same soak without the plug-in, started $(date -u +%FT%TZ)"
  run_soak "$base" none
  check_soak "$base" "without Vorlane: "
  echo "results: $base/results.txt"
  echo
  # row LABEL VALUE_WITH VALUE_WITHOUT
  row() { printf '%-34s %16s %16s\n' "$1" "$2" "$3"; }
  # both NAME KEY [per_second]: the value of each run.
  value() {
    results="$1/results.lf"
    local v
    v="$(word "$2" "$3")"
    if [ "${4:-}" = per_second ]; then awk -v v="$v" -v s="$(word soak seconds)" 'BEGIN { printf "%.0f", v / s }'; else echo "$v"; fi
  }
  both() { row "$1" "$(value "$dir" "$2" "$3" "${4:-}")" "$(value "$base" "$2" "$3" "${4:-}")"; }
  row "" "with Vorlane" "without Vorlane"
  both "seconds" soak seconds
  both "frames" soak frames
  both "frame interval p50 (ms)" soak_frames p50
  both "frame interval p99 (ms)" soak_frames p99
  both "frame interval max (ms)" soak_frames max
  both "critical sections per second" soak cs per_second
  both "light critical sections per second" soak lcs per_second
  both "heap operations per second" soak heap per_second
  both "hashtable lookups per second" soak lookups per_second
  both "timed calls per second" soak calls per_second
  both "sections made and deleted per second" soak_churn cs_made per_second
  both "threads started and ended" soak_threads started
  both "peak working set (KB)" soak peak_working_set_kb
  echo
  # The working set at each sample both runs have: seconds, KB with and its bucket arrays, KB
  # without and its bucket arrays.
  join <(awk '$1 == "soak_memory" { print $2, $3, $4 }' "$dir/results.lf" | sort -k1,1) \
    <(awk '$1 == "soak_memory" { print $2, $3, $4 }' "$base/results.lf" | sort -k1,1) |
    sort -n >"$dir/memory_share.txt"
  # minute_medians EXPRESSION: per whole minute after the first with at least 3 samples, the median
  # of the expression over the minute's samples ($2 KB with, $3 its bucket arrays, $4 KB without,
  # $5 its bucket arrays). Single samples jump by a megabyte as thread stacks and heap pages come
  # and go in either run; a minute's median does not.
  minute_medians() {
    awk -v last="$(awk 'END { print int($1 / 60) }' "$dir/memory_share.txt")" \
      "\$1 >= 60 && int(\$1 / 60) < last { print int(\$1 / 60), $1 }" "$dir/memory_share.txt" | sort -k1,1n -k2,2n |
      awk '{ v[$1, ++n[$1]] = $2 } END { for (m = 1; m in n; m++) if (n[m] >= 3) print m, v[m, int((n[m] + 1) / 2)] }'
  }
  minute_medians '$2 - $4' >"$dir/share_minutes.txt"
  minute_medians '($2 - $4) - ($3 - $5)' >"$dir/share_rest_minutes.txt"
  echo "the plug-in's share of the working set (KB with minus KB without), median of each minute:"
  join "$dir/share_minutes.txt" "$dir/share_rest_minutes.txt" |
    awk '{ printf "  minute %2d: %6d KB, %6d KB less the bucket arrays the plug-in grew\n", $1 + 1, $2, $3 }'
  spread() { awk 'NR == 1 { lo = hi = $2 } { if ($2 < lo) lo = $2; if ($2 > hi) hi = $2 } END { print hi - lo + 0 }' "$1"; }
  minutes="$(wc -l <"$dir/share_minutes.txt")"
  echo "after the first minute ($minutes minutes): the share moved by $(spread "$dir/share_minutes.txt") KB," \
    "less grown bucket arrays by $(spread "$dir/share_rest_minutes.txt") KB (samples: $dir/memory_share.txt)"
  # The soak keeps every table it fills, so their grown arrays add to the share as the run goes on;
  # less them, the share must stay flat.
  if [ "$minutes" -ge 2 ] && [ "$(spread "$dir/share_rest_minutes.txt")" -gt 1024 ]; then
    failures+=("the plug-in's share of the working set, less grown bucket arrays, moved by $(spread "$dir/share_rest_minutes.txt") KB after the first minute")
  fi
fi

if [ "${#failures[@]}" -eq 0 ]; then
  echo "PASS"
else
  printf 'FAIL: %s\n' "${failures[@]}"
  exit 1
fi
