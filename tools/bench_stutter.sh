#!/usr/bin/env bash
# Stutter benchmark: the game double's frame loop while game worker threads (loading, audio, AI)
# hold the same critical sections and light critical sections and use the same heap as the main
# thread's frame work (the double's stutter scenario). The process is confined to 4 cores, then
# once more on all. Configurations interleaved, STUTTER_ROUNDS rounds of STUTTER_MS each, medians.
# Ratios: the main thread's lock and heap time and the workers' throughput against the game alone,
# frame p99 and hitches against the game paced by a plain limiter at the tuned cap. Last line key=value.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/stutter"
ms="${STUTTER_MS:-4000}"
rounds="${STUTTER_ROUNDS:-3}"
cpus="${STUTTER_CPUS:-0-3}"  # the cores of the confined runs
workers="${STUTTER_WORKERS:-6}"
limit_ms=16  # the tuned profile's cap: MaximumFPS 60 is a floor of 16 ms a frame
configs=(${STUTTER_CONFIGS:-game limiter defaults tuned mode1 mode2 mode3 mode6 mode7 mode10 mode10p partial heap2 heap3})

# The players' guide's tuned profile (docs/settings.md), and variations of it.
tuned_master='\tbReplaceHeap = 1\r\n'
tuned_fps='\tMaximumFPS = 60\r\n'
ini_for() {
  local master="$tuned_master" heap='\tiHeapAlgorithm = 5\r\n' cs='' lcs='\tbFullHooks = 1\r\n'
  case "$1" in
    tuned) ;;
    mode[0-9] | mode10)  # both families in the mode, every lock: the override list's light modes left out
      cs="\tiDefaultMode = ${1#mode}\r\n"
      lcs="$lcs\tiDefaultMode = ${1#mode}\r\n\tbUseOverrides = 0\r\n" ;;
    mode10p)  # the same with partial light critical section hooks
      cs='\tiDefaultMode = 10\r\n'
      lcs='\tbFullHooks = 0\r\n\tiDefaultMode = 10\r\n' ;;
    partial) lcs='\tbFullHooks = 0\r\n' ;;
    heap[0-9]) heap="\tiHeapAlgorithm = ${1#heap}\r\n" ;;
    *) echo "bench_stutter: no configuration $1" >&2; exit 2 ;;
  esac
  printf "Master = {\r\n$master}\r\nFPS_Management = {\r\n$tuned_fps}\r\nCriticalSections = {\r\n$cs}\r\n"
  printf "LightCriticalSections = {\r\n$lcs}\r\nHeap = {\r\n$heap}\r\n"
}

for config in "${configs[@]}"; do
  case "$config" in
    game | limiter) make_game_folder "$build" "$out/$config" none ;;
    defaults) make_game_folder "$build" "$out/$config" ;;  # the plug-in writes its default file
    *)
      make_game_folder "$build" "$out/$config"
      ini_for "$config" >"$out/$config/Data/fose/plugins/Vorlane.ini" ;;
  esac
done

# One run as key=value pairs: frames, the main thread's per-frame costs, workers, the wait split.
figures() {
  tr -d '\r' <"$1" | awk '
    $1 == "stutter" { for (i = 2; i < NF; i += 2) if ($i == "cores") cores = $(i + 1) }
    $1 == "stutter_frames" { f = sprintf("p50=%s p99=%s p999=%s max=%s hitches=%s", $3, $5, $7, $9, $11) }
    $1 == "stutter_main" { m = sprintf("cs=%s lcs=%s heap=%s all=%s", $3, $5, $7, $9) }
    $1 == "stutter_workers" { w = sprintf("ops=%s longest=%s", $5, $7) }
    $1 == "stutter_split" {
      for (i = 3; i < NF; i += 2) if ($i != "complete") s = s sprintf(" %s_%s=%s", $2, $i, $(i + 1))
    }
    $1 == "stutter_lock" && $5 != "exact" { wrong++ }
    $1 == "stutter_result" { result = $2 }
    END { printf "%s %s %s exact=%d cores=%s%s\n", f, m, w, (result == "pass" && !wrong), cores, s }'
}

run_config() {  # CONFIG TASKSET-CPUS|all
  local config="$1" cpus="$2" extra=()
  case "$config" in
    game) extra=(--no-plugin) ;;
    limiter) extra=(--no-plugin --stutter-limit "$limit_ms") ;;
  esac
  local prefix=()
  [ "$cpus" = all ] || prefix=(taskset -c "$cpus")
  if ! (cd "$out/$config" && "${prefix[@]}" wine ./gamehost.exe "${extra[@]}" --stutter "$ms" \
    --stutter-workers "$workers" </dev/null >/dev/null 2>&1); then
    echo "bench_stutter: $config did not finish; see $out/$config/results.txt" >&2
    exit 1
  fi
  figures "$out/$config/results.txt"
}

declare -A runs median_of
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  for config in "${configs[@]}"; do runs[$config]+="$(run_config "$config" "$cpus")"$'\n'; done
done
for config in "${configs[@]}"; do
  median_of[$config]="$(printf '%s' "${runs[$config]}" | awk -f "$here/median_kv.awk")"
done
declare -A all_cores
for config in "${configs[@]}"; do all_cores[$config]="$(run_config "$config" all)"; done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

get() { printf '%s\n' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print (a + 0 == 0 ? "1.000" : "inf"); else printf "%.3f", a / b }'; }

table() {  # ARRAY-NAME
  local -n of="$1"
  printf '  %-9s %7s %7s %7s %7s %5s | %6s %6s %6s %6s %5s | %8s %7s | %5s\n' config p50 p99 p99.9 max hitch \
    cs lcs heap all ratio "wkr_op/s" longest exact
  local c v
  for c in "${configs[@]}"; do
    v="${of[$c]}"
    printf '  %-9s %7s %7s %7s %7s %5s | %6s %6s %6s %6s %5s | %8s %7s | %5s\n' "$c" "$(get "$v" p50)" \
      "$(get "$v" p99)" "$(get "$v" p999)" "$(get "$v" max)" "$(get "$v" hitches)" "$(get "$v" cs)" \
      "$(get "$v" lcs)" "$(get "$v" heap)" "$(get "$v" all)" "$(ratio "$(get "$v" all)" "$(get "${of[game]}" all)")" \
      "$(get "$v" ops)" "$(get "$v" longest)" "$(get "$v" exact)"
  done
}

cores4="$(get "${median_of[game]}" cores)"
echo "stutter: $workers game workers beside the main thread; $ms ms a run; machine: $(nproc) cores;" \
  "load average before $load_before, after $load_after"
echo "confined to cores $cpus ($cores4 cores), median of $rounds interleaved rounds; frame intervals in ms;"
echo "the main thread's time per frame in critical sections, light critical sections, heap calls and all"
echo "three (p99 each, ms; ratio: all against the game alone); workers' operations per second and longest wait (ms):"
table median_of
echo "the same once on all cores:"
table all_cores
echo "where the main thread's lock wait goes (mean ms per frame, confined runs): the holder's remaining hold,"
echo "queueing behind threads that took the lock meanwhile, the lock free but not yet the main thread's;"
echo "and by what the main thread did: Sleep(0), Sleep(1) (the plug-in's calls), the rest (spinning, the"
echo "claim protocol's rounds, blocked in the system's enter):"
printf '  %-9s %-4s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n' config lock waits wait hold queue free sleep0 sleep1 \
  other s0/frame
for config in "${configs[@]}"; do
  for family in cs lcs; do
    v="${median_of[$config]}"
    printf '  %-9s %-4s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n' "$config" "$family" "$(get "$v" ${family}_waits)" \
      "$(get "$v" ${family}_wait)" "$(get "$v" ${family}_hold)" "$(get "$v" ${family}_queue)" \
      "$(get "$v" ${family}_free)" "$(get "$v" ${family}_sleep0)" "$(get "$v" ${family}_sleep1)" \
      "$(get "$v" ${family}_other)" "$(get "$v" ${family}_sleep0_calls)"
  done
done

# The configuration a player should choose: every count exact, the most goals met, then the lowest
# main-thread time.
best="" best_score=-1 best_main=""
declare -A main_ratio frame_ratio hitch_ratio worker_ratio
for c in "${configs[@]}"; do
  case "$c" in game | limiter) continue ;; esac
  v="${median_of[$c]}"
  main_ratio[$c]="$(ratio "$(get "$v" all)" "$(get "${median_of[game]}" all)")"
  frame_ratio[$c]="$(ratio "$(get "$v" p99)" "$(get "${median_of[limiter]}" p99)")"
  hitch_ratio[$c]="$(ratio "$(get "$v" hitches)" "$(get "${median_of[limiter]}" hitches)")"
  worker_ratio[$c]="$(ratio "$(get "$v" ops)" "$(get "${median_of[game]}" ops)")"
  score="$(awk -v m="${main_ratio[$c]}" -v f="${frame_ratio[$c]}" -v h="${hitch_ratio[$c]}" \
    -v w="${worker_ratio[$c]}" -v e="$(get "$v" exact)" \
    'BEGIN { print e == 1 ? (m <= 0.5) + (f <= 0.75) + (h != "inf" && h <= 0.25) + (w >= 0.9) : -1 }')"
  if [ "$score" -gt "$best_score" ] ||
    { [ "$score" -eq "$best_score" ] && awk -v a="${main_ratio[$c]}" -v b="$best_main" 'BEGIN { exit !(a < b) }'; }; then
    best="$c" best_score="$score" best_main="${main_ratio[$c]}"
  fi
done
echo "goal: main-thread lock+heap p99 <= 0.5x the game alone's; frame p99 <= 0.75x and hitches <= 0.25x the"
echo "      limiter's; workers' throughput >= 0.9x the game alone's; every count exact"
for c in "${configs[@]}"; do
  [ -n "${main_ratio[$c]:-}" ] || continue
  printf '  %-9s main_wait %s  frame_p99 %s  hitches %s  workers %s\n' "$c" "${main_ratio[$c]}" "${frame_ratio[$c]}" \
    "${hitch_ratio[$c]}" "${worker_ratio[$c]}"
done
kv="best=$best main_wait_p99_ratio_best=${main_ratio[$best]} frame_p99_ratio_best=${frame_ratio[$best]}"
kv="$kv hitch_ratio_best=${hitch_ratio[$best]} worker_throughput_ratio_best=${worker_ratio[$best]}"
kv="$kv goals_met_best=$best_score exact_best=$(get "${median_of[$best]}" exact) cores=$cores4"
kv="$kv machine_cores=$(nproc) load1=${load_after%% *}"
for c in "${configs[@]}"; do
  kv="$kv all_p99_$c=$(get "${median_of[$c]}" all) frame_p99_$c=$(get "${median_of[$c]}" p99)"
  kv="$kv hitches_$c=$(get "${median_of[$c]}" hitches) ops_$c=$(get "${median_of[$c]}" ops)"
done
echo "$kv"
