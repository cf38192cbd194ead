#!/usr/bin/env bash
# Stutter benchmark: the game double's frame loop while game worker threads (loading, audio, AI)
# hold the same critical sections and light critical sections and use the same heap as the main
# thread's frame work (the double's stutter scenario), over a grid of cells: cores (2, 4, all the
# cores this process may use), workers (3, 6, 8) and their kind (busy: their own work keeps a core
# busy; waiting: they mostly wait, as disk and sound threads do), and the game's shape: deep queues
# (no fourth field), light (workers compute longer between shorter holds) or turns (the main thread
# takes fewer, longer lock turns a frame). Every configuration of every cell runs once a round,
# interleaved; STUTTER_ROUNDS rounds of STUTTER_MS each; medians.
# Usage: bench_stutter.sh BUILD [--full]: the default run takes nine cells, --full twenty-four.
# Ratios: frame p99 and hitches against the game paced by a plain limiter at the profile's cap; the
# main thread's lock wait beyond the holder's release and the workers' throughput against the game
# alone. For the frames at or above p99, where their interval went. Last line key=value.
set -euo pipefail
build="$1"
shift
full=0
[ "${1:-}" = --full ] && full=1
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/stutter"
ms="${STUTTER_MS:-3000}"
rounds="${STUTTER_ROUNDS:-3}"
limit_ms=16  # the profiles' cap: MaximumFPS 60 is a floor of 16 ms a frame
configs=(${STUTTER_CONFIGS:-game limiter profile six profile-c1 profile-c2 profile-c3 six-c1})

# The cores this process may use ("all"), in the order the system lists them.
allowed=()
for part in $(grep Cpus_allowed_list /proc/self/status | cut -f2 | tr ',' ' '); do
  if [[ "$part" == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do allowed+=("$c"); done
  else
    allowed+=("$part")
  fi
done
cores_of() {  # COUNT|all: a taskset list of that many of the allowed cores
  local n="$1"
  [ "$n" = all ] && n="${#allowed[@]}"
  local IFS=,
  echo "${allowed[*]:0:$n}"
}

if [ "$full" = 1 ]; then
  cells=()
  for cores in 2 4 all; do
    for workers in 3 6 8; do
      for kind in busy waiting; do cells+=("$cores:$workers:$kind"); done
    done
    for shape in light turns; do cells+=("$cores:6:busy:$shape"); done
  done
else
  cells=(${STUTTER_CELLS:-4:6:busy 2:3:busy 4:8:waiting all:6:busy all:3:waiting 4:6:busy:light
    4:6:busy:turns all:6:busy:light 2:3:busy:turns})
fi
corner="4:6:busy"

# The players' guide's stutter profile (docs/settings.md), and variations of it. A suffix -cN adds
# iMainThreadCore = N (a core kept for the main thread).
ini_for() {
  local master='\tbReplaceHeap = 1\r\n' fps='\tMaximumFPS = 60\r\n' heap='\tiHeapAlgorithm = 5\r\n'
  local cs='\tiDefaultMode = 10\r\n' lcs='\tbFullHooks = 0\r\n\tiDefaultMode = 10\r\n'
  local yield=1000  # the main thread's yielding bound in both families; empty: it spins throughout
  local config="$1"
  if [[ "$config" =~ ^(.*)-c([0-9])$ ]]; then
    config="${BASH_REMATCH[1]}"
    fps="$fps\tiMainThreadCore = ${BASH_REMATCH[2]}\r\n"
  fi
  case "$config" in
    profile) ;;
    paced) fps="$fps\tiPacingMode = 1\r\n" ;;
    yield[0-9]*) yield="${1#yield}" ;;  # another yielding bound
    spinning) yield='' ;;  # the profile before the main thread yielded
    handoff | handoff[0-9]* | handoffpaced)  # spinning, but it spins N us (200), then is handed the lock
      local spin="${1#handoff}"
      yield=''
      [ "$spin" = paced ] && spin=200 fps="$fps\tiPacingMode = 1\r\n"
      cs="$cs\tiMainThreadSpinMicroseconds = ${spin:-200}\r\n" ;;
    tuned) cs='' lcs='\tbFullHooks = 1\r\n' yield='' ;;  # the guide's tuned profile
    six) cs='\tiDefaultMode = 6\r\n' lcs='\tbFullHooks = 1\r\n\tiDefaultMode = 6\r\n' yield='' ;;  # tuned, mode 6
    mode[0-9] | mode10)  # both families in the mode, every lock: the override list's light modes left out
      yield=''
      cs="\tiDefaultMode = ${1#mode}\r\n"
      lcs="\tbFullHooks = 1\r\n\tiDefaultMode = ${1#mode}\r\n\tbUseOverrides = 0\r\n" ;;
    *) echo "bench_stutter: no configuration $1" >&2; exit 2 ;;
  esac
  if [ -n "$yield" ]; then
    cs="$cs\tiMainThreadYieldMicroseconds = $yield\r\n"
    lcs="$lcs\tiMainThreadYieldMicroseconds = $yield\r\n"
  fi
  printf "Master = {\r\n$master}\r\nFPS_Management = {\r\n$fps}\r\nCriticalSections = {\r\n$cs}\r\n"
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

# One run as key=value pairs: frames, the main thread's per-frame costs, workers, the long frames.
figures() {
  tr -d '\r' <"$1" | awk '
    $1 == "stutter" { for (i = 2; i < NF; i += 2) if ($i == "cores") cores = $(i + 1) }
    $1 == "stutter_frames" { f = sprintf("p50=%s p99=%s p999=%s max=%s hitches=%s", $3, $5, $7, $9, $11) }
    $1 == "stutter_main" { m = sprintf("all=%s", $9) }
    $1 == "stutter_workers" { w = sprintf("ops=%s", $5) }
    $1 == "stutter_waits" { x = sprintf("floor=%s excess=%s", $3, $5) }
    $1 == "stutter_long" { for (i = 2; i < NF; i += 2) l = l sprintf(" long_%s=%s", $i, $(i + 1)) }
    $1 == "stutter_lock" && $5 != "exact" { wrong++ }
    $1 == "stutter_result" { result = $2 }
    END { printf "%s %s %s %s exact=%d cores=%s%s\n", f, m, w, x, (result == "pass" && !wrong), cores, l }'
}

run_config() {  # CONFIG CELL
  local config="$1" cores workers kind shape extra=()
  IFS=: read -r cores workers kind shape <<<"$2"
  case "$config" in
    game) extra=(--no-plugin) ;;
    limiter) extra=(--no-plugin --stutter-limit "$limit_ms") ;;
  esac
  if ! (cd "$out/$config" && taskset -c "$(cores_of "$cores")" wine ./gamehost.exe "${extra[@]}" --time-device \
    --stutter "$ms" --stutter-workers "$workers" --stutter-kind "$kind" --stutter-shape "${shape:-deep}" </dev/null >/dev/null 2>&1); then
    echo "bench_stutter: $config in $2 did not finish; see $out/$config/results.txt" >&2
    exit 1
  fi
  figures "$out/$config/results.txt"
}

declare -A runs median_of
started=$SECONDS
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  for cell in "${cells[@]}"; do
    for config in "${configs[@]}"; do runs[$cell/$config]+="$(run_config "$config" "$cell")"$'\n'; done
  done
done
# Medians figure by figure; the long frames' split is the one run's whose long frames are the median,
# so that its parts add up.
long_of_median_run() {
  awk '{ for (f = 1; f <= NF; f++) if ($f ~ /^long_interval=/) { split($f, p, "="); print p[2], NR } }' |
    sort -n | awk '{ row[NR] = $2 } END { print row[int((NR + 1) / 2)] }'
}
for key in "${!runs[@]}"; do
  all="$(printf '%s' "${runs[$key]}" | awk -f "$here/median_kv.awk" | tr ' ' '\n' | grep -v '^long_' | tr '\n' ' ')"
  row="$(printf '%s' "${runs[$key]}" | long_of_median_run)"
  long="$(printf '%s' "${runs[$key]}" | sed -n "${row}p" | tr ' ' '\n' | grep '^long_' | tr '\n' ' ')"
  median_of[$key]="$all$long"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

get() { printf '%s\n' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print (a + 0 == 0 ? "1.000" : "inf"); else printf "%.3f", a / b }'; }

echo "stutter: $ms ms a run, median of $rounds interleaved rounds; machine: $(getconf _NPROCESSORS_ONLN) cores, this process may use" \
  "${#allowed[@]} ($(cores_of all)); load average before $load_before, after $load_after"
echo "per cell (cores:workers:kind): frame intervals (ms); hitches (over twice the median); the main thread's"
echo "lock and heap time a frame, its lock wait up to the holders' release (floor) and beyond it (excess), p99"
echo "over frames; the workers' operations a second. frame and hitch ratios against the limiter, excess and"
echo "workers against the game alone. Then, for the frames at or above p99, where their interval went (means,"
echo "ms): own work, the lock waits' floor and excess, heap calls, the rest of the lock calls, the pacing's"
echo "planned sleep, its overrun and its spin, the system's mouse poll, off core (wall less the main thread's"
echo "CPU time) and of that runnable (in no sleep: preempted, or blocked in a system wait)."
for cell in "${cells[@]}"; do
  g="${median_of[$cell/game]:-}" l="${median_of[$cell/limiter]:-}"
  echo "cell $cell ($(get "$g" cores) cores):"
  printf '  %-8s %6s %6s %6s %6s %5s | %6s %6s %6s | %7s | %5s %5s %5s %5s\n' config p50 p99 p99.9 max hitch \
    all floor excess "ops/s" frame hitch exces wkrs
  for c in "${configs[@]}"; do
    v="${median_of[$cell/$c]}"
    printf '  %-8s %6s %6s %6s %6s %5s | %6s %6s %6s | %7s | %5s %5s %5s %5s\n' "$c" "$(get "$v" p50)" \
      "$(get "$v" p99)" "$(get "$v" p999)" "$(get "$v" max)" "$(get "$v" hitches)" "$(get "$v" all)" \
      "$(get "$v" floor)" "$(get "$v" excess)" "$(get "$v" ops)" "$(ratio "$(get "$v" p99)" "$(get "$l" p99)")" \
      "$(ratio "$(get "$v" hitches)" "$(get "$l" hitches)")" "$(ratio "$(get "$v" excess)" "$(get "$g" excess)")" \
      "$(ratio "$(get "$v" ops)" "$(get "$g" ops)")"
  done
  printf '  %-8s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n' "long" interval work floor excess heap \
    locks plan oversl spin poll other offcor runabl
  for c in "${configs[@]}"; do
    v="${median_of[$cell/$c]}"
    printf '  %-8s' "$c"
    for k in interval work floor excess heap locks plan oversleep spin poll other offcore runnable; do
      printf ' %6.2f' "$(get "$v" "long_$k")"
    done
    echo
  done
done

# The goals, per profile (every configuration but the two baselines): in the crowded corner frame
# p99 at most 0.6x the limiter's and no more hitches; in every other busy cell on 2 or 4 cores whose
# limiter's frame p99 is over 1.25x the cap, at most 0.8x the limiter's; elsewhere within 1 ms of the
# limiter's or better; everywhere the excess wait at most 0.5x and the workers at least 0.9x the game
# alone's, every count exact. The aim beside them: on more than 4 cores (where the main thread's own
# work, 2.5-5 ms, always fits in a frame), frame p99 within 1 ms of the cap. The best profile meets
# the most; its worst cell has the largest frame p99 ratio.
if [[ " ${configs[*]} " != *" game "* || " ${configs[*]} " != *" limiter "* ]]; then
  echo "(no goals without the game alone and the limiter among the configurations)"
  exit 0
fi
echo "goals: corner $corner frame p99 <= 0.6x and hitches <= the limiter's; busy cells on 2 or 4 cores whose"
echo "       limiter p99 > 1.25x the cap: <= 0.8x; other cells <= the limiter's + 1 ms; every cell excess p99"
echo "       <= 0.5x and workers >= 0.9x the game alone's, counts exact. aim: on more than 4 cores, frame p99"
echo "       <= the cap + 1 ms"
best="" best_met=-1
declare -A met_of worst_of
for c in "${configs[@]}"; do
  case "$c" in game | limiter) continue ;; esac
  met=0 worst="" worst_ratio=0 aim=0 aimed=0 missed=""
  for cell in "${cells[@]}"; do
    g="${median_of[$cell/game]}" l="${median_of[$cell/limiter]}" v="${median_of[$cell/$c]}"
    IFS=: read -r cores _ kind _ <<<"$cell"
    [ "$cores" = all ] && cores=${#allowed[@]}
    verdict="$(awk -v corner="$([ "$cell" = "$corner" ] && echo 1 || echo 0)" -v p="$(get "$v" p99)" \
      -v lp="$(get "$l" p99)" -v h="$(get "$v" hitches)" -v lh="$(get "$l" hitches)" -v x="$(get "$v" excess)" \
      -v gx="$(get "$g" excess)" -v o="$(get "$v" ops)" -v go="$(get "$g" ops)" -v e="$(get "$v" exact)" \
      -v crowded="$([ "$kind" = busy ] && [ "$cores" -le 4 ] && echo 1 || echo 0)" -v cap="$limit_ms" \
      -v many="$([ "$cores" -gt 4 ] && echo 1 || echo 0)" \
      'BEGIN { if (corner) frame = p <= 0.6 * lp && h <= lh
               else if (crowded && lp > 1.25 * cap) frame = p <= 0.8 * lp
               else frame = p <= lp + 1
               why = (frame ? "" : "frame,") (x <= 0.5 * gx ? "" : "excess,") (o >= 0.9 * go ? "" : "workers,") \
                 (e == 1 ? "" : "counts,")
               aimed = many
               printf "%d %d %d %s\n", why == "", aimed, aimed && p <= cap + 1, why == "" ? "-" : why }')"
    read -r ok is_aimed aim_ok why <<<"$verdict"
    met=$((met + ok)) aimed=$((aimed + is_aimed)) aim=$((aim + aim_ok))
    [ "$ok" = 1 ] || missed="$missed $cell(${why%,})"
    r="$(ratio "$(get "$v" p99)" "$(get "$l" p99)")"
    if awk -v a="$r" -v b="$worst_ratio" 'BEGIN { exit !(a > b) }'; then worst="$cell" worst_ratio="$r"; fi
  done
  met_of[$c]=$met worst_of[$c]=$worst
  echo "  $c: goals met in $met of ${#cells[@]} cells; worst frame p99 against the limiter: $worst_ratio in $worst;" \
    "aim met in $aim of $aimed${missed:+; missed:$missed}"
  if [ "$met" -gt "$best_met" ]; then best="$c" best_met=$met; fi
done

kv_cell() {  # PREFIX CELL
  local g="${median_of[$2/game]}" l="${median_of[$2/limiter]}" v="${median_of[$2/$best]}"
  printf '%s_cell=%s %s_frame_p99=%s %s_frame_p99_limiter=%s %s_frame_p99_ratio=%s %s_hitches=%s' \
    "$1" "$2" "$1" "$(get "$v" p99)" "$1" "$(get "$l" p99)" "$1" "$(ratio "$(get "$v" p99)" "$(get "$l" p99)")" \
    "$1" "$(get "$v" hitches)"
  printf ' %s_hitches_limiter=%s %s_excess_ratio=%s %s_worker_ratio=%s' "$1" "$(get "$l" hitches)" "$1" \
    "$(ratio "$(get "$v" excess)" "$(get "$g" excess)")" "$1" "$(ratio "$(get "$v" ops)" "$(get "$g" ops)")"
}
kv="best=$best cells_met=$best_met cells=${#cells[@]}"
[ -n "${median_of[$corner/game]:-}" ] && kv="$kv $(kv_cell corner "$corner")"
kv="$kv $(kv_cell worst "${worst_of[$best]}") cores_all=${#allowed[@]} machine_cores=$(getconf _NPROCESSORS_ONLN)"
kv="$kv load1=${load_after%% *} seconds=$((SECONDS - started))"
echo "$kv"
