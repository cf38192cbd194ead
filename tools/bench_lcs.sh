#!/usr/bin/env bash
# Light critical section benchmark, side by side in one run: (a) the game's own enter and release,
# (b) partial hooks mode 2, (c) full hooks mode 2, (d) full hooks mode 6, (e) full hooks mode 2
# with profiling. Per variant: the uncontended enter+release pair, then 2, 4 and 8 threads on one
# lock with a section of about 1 us. The last line is key=value pairs.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/lcs"
hold_ms="${LCS_BENCH_MS:-1000}"
section_ns=1000
cores="$(nproc)"
variants=(game partial2 full2 full6 full2prof)

settings_for() {
  case "$1" in
    partial2) printf 'bFullHooks = 0\r\n\tiDefaultMode = 2\r\n' ;;
    full2) printf 'bFullHooks = 1\r\n\tiDefaultMode = 2\r\n' ;;
    full6) printf 'bFullHooks = 1\r\n\tiDefaultMode = 6\r\n' ;;
    full2prof) printf 'bFullHooks = 1\r\n\tiDefaultMode = 2\r\n\tbEnableProfiling = 1\r\n' ;;
  esac
}

for v in "${variants[@]}"; do
  if [ "$v" = game ]; then
    make_game_folder "$build" "$out/$v" none
  else
    make_game_folder "$build" "$out/$v"
    # Overrides off: every lock takes the default mode, the collector's lock included.
    printf 'Master = {\r\n}\r\nLightCriticalSections = {\r\n\tbUseOverrides = 0\r\n\t%s}\r\n' \
      "$(settings_for "$v")" > "$out/$v/Data/fose/plugins/Vorlane.ini"
  fi
done

# field NAME FILE: the value after NAME in the lcs_bench record.
field() { awk -v key="$1" '$1 == "lcs_bench" { for (i = 2; i < NF; i++) if ($i == key) print $(i + 1) }' "$2"; }

declare -A value
for v in "${variants[@]}"; do
  extra=(); [ "$v" = game ] && extra=(--no-plugin)
  # The best of three processes: on a shared machine one process may land on a slower processor.
  best=""
  for attempt in 1 2 3; do
    run_game "$out/$v" "${extra[@]}" --frames 0 --lcs-bench 1 0 0 >/dev/null
    ns="$(field uncontended_ns "$out/$v/results.txt")"
    best="$(awk -v a="$ns" -v b="$best" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }')"
  done
  value[$v,ns]="$best"
  for t in 2 4 8; do
    run_game "$out/$v" "${extra[@]}" --frames 0 --lcs-bench "$t" "$hold_ms" "$section_ns" >/dev/null
    for k in throughput fairness mean_us p99_us p999_us max_us main_p99_us exclusion; do
      value[$v,$t,$k]="$(field "$k" "$out/$v/results.txt")"
    done
  done
done

echo "light critical sections: $cores cores; contended runs ${hold_ms} ms each on one lock, section ${section_ns} ns"
[ "$cores" -lt 8 ] && echo "note: the 8-thread runs use more threads than this machine has cores"
echo "the machine may be shared with other work; figures are from this run only"
printf '%-10s %14s | %s\n' variant uncontended_ns \
  "threads: throughput/s fairness mean_us p99_us p99.9_us max_us main_p99_us"
for v in "${variants[@]}"; do
  line="$(printf '%-10s %14s |' "$v" "${value[$v,ns]}")"
  for t in 2 4 8; do
    line="$line $(printf ' %d: %9s %5s %8s %8s %8s %8s %8s' "$t" "${value[$v,$t,throughput]}" \
      "${value[$v,$t,fairness]}" "${value[$v,$t,mean_us]}" "${value[$v,$t,p99_us]}" "${value[$v,$t,p999_us]}" \
      "${value[$v,$t,max_us]}" "${value[$v,$t,main_p99_us]}")"
    [ "${value[$v,$t,exclusion]}" = 0 ] || line="$line (EXCLUSION VIOLATED)"
  done
  echo "$line"
done
echo "targets: partial2 and full2 uncontended within 1.5x of game; at 8 threads full2 fairness >= 0.5, throughput >= 0.8x game, p99 <= game"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "nan"; else printf "%.3f", a / b }'; }
echo "cores=$cores uncontended_ns_game=${value[game,ns]} uncontended_ns_partial=${value[partial2,ns]}" \
  "uncontended_ns_full=${value[full2,ns]}" \
  "uncontended_ratio_partial=$(ratio "${value[partial2,ns]}" "${value[game,ns]}")" \
  "uncontended_ratio_full=$(ratio "${value[full2,ns]}" "${value[game,ns]}")" \
  "t8_fairness_game=${value[game,8,fairness]} t8_fairness_full=${value[full2,8,fairness]}" \
  "t8_throughput_ratio_full=$(ratio "${value[full2,8,throughput]}" "${value[game,8,throughput]}")" \
  "t8_mean_us_game=${value[game,8,mean_us]} t8_mean_us_full=${value[full2,8,mean_us]}" \
  "t8_mean_ratio_full=$(ratio "${value[full2,8,mean_us]}" "${value[game,8,mean_us]}")" \
  "t8_p99_ratio_full=$(ratio "${value[full2,8,p99_us]}" "${value[game,8,p99_us]}")" \
  "t8_p999_us_game=${value[game,8,p999_us]} t8_p999_us_full=${value[full2,8,p999_us]}" \
  "t8_p999_ratio_full=$(ratio "${value[full2,8,p999_us]}" "${value[game,8,p999_us]}")" \
  "t8_main_p99_us_full=${value[full2,8,main_p99_us]} t8_main_p99_us_game=${value[game,8,main_p99_us]}"
