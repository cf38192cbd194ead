#!/usr/bin/env bash
# Lock benchmark through the game double's lock scenario, side by side in one run: (a) the game's
# own critical sections (no plug-in), (b) mode 1, (c) mode 2, (d) mode 6, (e) mode 2 with profiling.
# Uncontended enter+leave pairs through the game's slots, then 2, 4 and 8 threads (the main thread
# and game workers) on one lock with a critical section of about 1 us and 1 us outside it. The last
# line is key=value pairs; ratios are plug-in over system.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/locks"
cores=$(nproc)
duration_ms=${LOCK_BENCH_MS:-1000}
pairs=300000
configs=(system mode1 mode2 mode6 mode2prof)

ini_for() {
  case "$1" in
    mode1) printf 'Master = {\r\n}\r\nCriticalSections = {\r\n\tiDefaultMode = 1\r\n}\r\n' ;;
    mode2) printf 'Master = {\r\n}\r\nCriticalSections = {\r\n\tiDefaultMode = 2\r\n}\r\n' ;;
    mode6) printf 'Master = {\r\n}\r\nCriticalSections = {\r\n\tiDefaultMode = 6\r\n}\r\n' ;;
    mode2prof) printf 'Master = {\r\n}\r\nCriticalSections = {\r\n\tiDefaultMode = 2\r\n\tbEnableProfiling = 1\r\n}\r\n' ;;
  esac
}

for config in "${configs[@]}"; do
  if [ "$config" = system ]; then
    make_game_folder "$build" "$out/$config" none
  else
    make_game_folder "$build" "$out/$config"
    ini_for "$config" > "$out/$config/Data/fose/plugins/Vorlane.ini"
  fi
done

plugin_flag() { [ "$1" = system ] && echo --no-plugin || true; }

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

# Uncontended: three rounds, the configurations interleaved; each run reports its median of 7.
declare -A unc
for round in 1 2 3; do
  for config in "${configs[@]}"; do
    run_game "$out/$config" $(plugin_flag "$config") --frames 0 --lock-uncontended $pairs >/dev/null 2>&1
    unc[$config]="${unc[$config]:-} $(awk '{sub(/\r$/, "")} $1=="lock_uncontended"{print $3}' "$out/$config/results.txt")"
  done
done

# Contended: each configuration three times, interleaved; every figure is the median of its three runs.
declare -A stat
for threads in 2 4 8; do
  declare -A runs=()
  for round in 1 2 3; do
    for config in "${configs[@]}"; do
      run_game "$out/$config" $(plugin_flag "$config") --frames 0 --lock-single --lock-stress $((threads - 1)) 0 \
        --lock-duration "$duration_ms" --lock-hold-ns 1000 --lock-gap-ns 1000 >/dev/null 2>&1
      cp "$out/$config/results.txt" "$out/$config/results_t${threads}_$round.txt"
      runs[$config]="${runs[$config]:-}$(awk '
        {sub(/\r$/, "")}
        $1=="lock_stress"{tput=$5; fair=$6}
        $1=="lock_wait" && $2=="all"{p99=$5; p999=$6; longest=$7; mean=$8}
        $1=="lock_wait" && $2=="main"{mp99=$5}
        END{print tput, fair, p99, p999, longest, mp99, mean}' "$out/$config/results.txt")
"
    done
  done
  for config in "${configs[@]}"; do
    medians=""
    for f in 1 2 3 4 5 6 7; do medians="$medians $(printf '%s' "${runs[$config]}" | awk -v f=$f '{print $f}' | median)"; done
    stat[$threads,$config]="${medians# }"
  done
  unset runs
done

echo "cores: $cores (at most 8 threads used$([ "$cores" -lt 8 ] && echo '; MORE THREADS THAN CORES'))"
echo "uncontended enter+leave through the game's slots, ns per pair (median of 3 runs x 7 rounds of $pairs):"
declare -A unc_median
for config in "${configs[@]}"; do
  unc_median[$config]=$(echo "${unc[$config]}" | median)
  printf '  %-10s %8.2f ns  (x%.3f of system)\n' "$config" "${unc_median[$config]}" \
    "$(awk -v a="${unc_median[$config]}" -v b="${unc_median[system]}" 'BEGIN{print a/b}')"
done
echo "one lock, critical section 1 us, 1 us between entries, ${duration_ms} ms per run, median of 3 runs; waits in us:"
printf '  %-7s %-10s %12s %8s %9s %9s %9s %10s %10s\n' threads config "acq/ms" fairness mean p99 p99.9 longest \
  main_p99
for threads in 2 4 8; do
  for config in "${configs[@]}"; do
    read -r tput fair p99 p999 longest main_p99 mean <<<"${stat[$threads,$config]}"
    printf '  %-7s %-10s %12.1f %8.3f %9.1f %9.1f %9.1f %10.1f %10.1f\n' "$threads" "$config" "$tput" "$fair" \
      "$mean" "$p99" "$p999" "$longest" "$main_p99"
  done
done
echo "targets: uncontended mode1 <= 1.1x, mode2 <= 1.2x; at 8 threads mode2 throughput >= 2x, p99 <= 0.5x,"
echo "         fairness >= 0.75; mode6 main-thread p99 <= 0.5x of the system's"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b == 0) print "inf"; else printf "%.3f", a/b }'; }
field() { echo "${stat[$1,$2]}" | awk -v f="$3" '{print $f}'; }
kv="cores=$cores"
for config in "${configs[@]}"; do kv="$kv uncontended_ns_$config=${unc_median[$config]}"; done
for config in mode1 mode2 mode6 mode2prof; do
  kv="$kv uncontended_ratio_$config=$(ratio "${unc_median[$config]}" "${unc_median[system]}")"
done
for threads in 2 4 8; do
  for config in "${configs[@]}"; do
    kv="$kv t${threads}_throughput_$config=$(field $threads $config 1) t${threads}_fairness_$config=$(field $threads $config 2)"
    kv="$kv t${threads}_mean_$config=$(field $threads $config 7) t${threads}_p99_$config=$(field $threads $config 3)"
    kv="$kv t${threads}_p999_$config=$(field $threads $config 4) t${threads}_main_p99_$config=$(field $threads $config 6)"
  done
  for config in mode1 mode2 mode6 mode2prof; do
    kv="$kv t${threads}_throughput_ratio_$config=$(ratio "$(field $threads $config 1)" "$(field $threads system 1)")"
    kv="$kv t${threads}_mean_ratio_$config=$(ratio "$(field $threads $config 7)" "$(field $threads system 7)")"
    kv="$kv t${threads}_p99_ratio_$config=$(ratio "$(field $threads $config 3)" "$(field $threads system 3)")"
    kv="$kv t${threads}_p999_ratio_$config=$(ratio "$(field $threads $config 4)" "$(field $threads system 4)")"
    kv="$kv t${threads}_main_p99_ratio_$config=$(ratio "$(field $threads $config 6)" "$(field $threads system 6)")"
  done
done
echo "$kv"
