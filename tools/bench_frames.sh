#!/usr/bin/env bash
# Frame pacing benchmark: 600 frames with a work time drawn uniformly from 2 to 14 ms: the game
# double alone; with Vorlane capped at 60 frames per second, three times (the median of each figure
# is reported); the same with iSchedulingParanoia 2, three times; and once more while one busy
# process per core runs beside it. Frames are judged against the cap the plug-in applies. The last
# line is key=value pairs.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/frames"
fps=60
cap_nominal_ms=$(awk -v fps=$fps 'BEGIN { printf "%.3f", 1000 / fps }')
cap_ms=$(awk -v fps=$fps 'BEGIN { print int(1000 / fps) }')  # the plug-in's cap: whole ms, rounded down
cores=$(nproc)
options=(--frames 600 --work-range 2 14 --seed 11 --time-device)

busy_pids=()
stop_load() { [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true; busy_pids=(); }
trap stop_load EXIT
start_load() { local i; for ((i = 0; i < cores; i++)); do (while :; do :; done) & busy_pids+=($!); done; }

# run NAME PARANOIA|none: one session in a fresh folder; prints its lines and, last, its kv line.
run() {
  local name="$1" paranoia="$2" dir="$out/$1"
  if [ "$paranoia" = none ]; then
    make_game_folder "$build" "$dir" none
    run_game "$dir" --no-plugin "${options[@]}"
  else
    make_game_folder "$build" "$dir"
    printf 'Master = {\r\n}\r\nFPS_Management = {\r\n\tMaximumFPS = %s\r\n\tiSchedulingParanoia = %s\r\n}\r\n' \
      $fps "$paranoia" > "$dir/Data/fose/plugins/Vorlane.ini"
    run_game "$dir" "${options[@]}"
  fi
  awk -v label="$name" -v cap_ms=$cap_ms -v nominal_ms=$cap_nominal_ms -v paranoia="${paranoia/none/1}" \
      -v skip=2 -f "$here/frame_stats.awk" "$dir/results.txt" | sed 's/^kv //'
}
# repeated LABEL PARANOIA: three runs; their lines, then one kv line of medians labelled LABEL.
repeated() {
  local i kvs=()
  for i in 1 2 3; do
    local lines; lines=$(run "$1#$i" "$2")
    printf '%s\n' "$lines" | sed '$d'
    kvs+=("$(printf '%s\n' "$lines" | tail -n 1 | sed "s/$1#${i}_/$1_/g")")
  done
  printf '%s\n' "${kvs[@]}" | awk -f "$here/median_kv.awk"
}

echo "frame intervals over 600 frames, work 2..14 ms uniform; MaximumFPS $fps: applied cap $cap_ms ms" \
     "(nominal $cap_nominal_ms ms; clock resolution 1 ms); $cores cores; load before:$(uptime | sed 's/.*average://')"
lines=$(run baseline none); printf '%s\n' "$lines" | sed '$d'; kv="$(printf '%s\n' "$lines" | tail -n 1)"
for case in "plugin 1" "paranoia2 2"; do
  lines=$(repeated $case); printf '%s\n' "$lines" | sed '$d'; kv="$kv $(printf '%s\n' "$lines" | tail -n 1)"
done
echo "loaded: $cores busy processes on $cores cores beside the game double, so more threads than cores"
start_load
lines=$(run loaded 1); stop_load
printf '%s\n' "$lines" | sed '$d'
loaded_within=$(printf '%s\n' "$lines" | tail -n 1 | grep -o 'loaded_within_1ms_pct=[^ ]*')
echo "target (plugin, medians of 3 runs): >= 99.5% of frames within 1 ms of the applied cap, distance p99 <= 1 ms, busy-wait p50 <= 1 ms"
echo "cores=$cores cap_applied_ms=$cap_ms cap_nominal_ms=$cap_nominal_ms $kv $loaded_within"
