#!/usr/bin/env bash
# Frame pacing benchmark: 600 frames with a work time drawn uniformly from 2 to 14 ms. The game
# double alone; with Vorlane capped at 60 frames per second, three times (the median of each figure
# is reported), and as often with iSchedulingParanoia 2; once more while one busy process per core
# runs beside it. Frames are judged against the cap the plug-in applies; the system
# mouse's own poll is timed to tell where late frames come from. The last line is key=value pairs.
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
start_load() { local i; for ((i = 0; i < cores; i++)); do (while :; do :; done) & busy_pids+=($!); done; }
stop_load() { [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true; busy_pids=(); }
trap stop_load EXIT

# run LABEL PARANOIA|none: one session in a fresh folder; prints its figures, keeps them in LABEL.kv.
run() {
  local label="$1" paranoia="$2" dir="$out/$1"
  if [ "$paranoia" = none ]; then
    make_game_folder "$build" "$dir" none
    run_game "$dir" --no-plugin "${options[@]}"
  else
    make_game_folder "$build" "$dir"
    printf 'Master = {\r\n}\r\nFPS_Management = {\r\n\tMaximumFPS = %s\r\n\tiSchedulingParanoia = %s\r\n}\r\n' \
      $fps "$paranoia" > "$dir/Data/fose/plugins/Vorlane.ini"
    run_game "$dir" "${options[@]}"
  fi
  awk -v label="$label" -v cap_ms=$cap_ms -v nominal_ms=$cap_nominal_ms -v paranoia="${paranoia/none/1}" \
      -v skip=2 -f "$here/frame_stats.awk" "$dir/results.txt" > "$out/$label.txt"
  grep -v '^kv ' "$out/$label.txt"
  sed -n 's/^kv //p' "$out/$label.txt" > "$out/$label.kv"
}
# median LABEL: the median of each figure of runs LABEL#1..3, in LABEL.kv.
median() {
  local i
  for i in 1 2 3; do sed "s/$1#${i}_/$1_/g" "$out/$1#$i.kv"; done | awk -f "$here/median_kv.awk" > "$out/$1.kv"
}

mkdir -p "$out"
echo "frame intervals over 600 frames, work 2..14 ms uniform; MaximumFPS $fps: applied cap $cap_ms ms" \
     "(nominal $cap_nominal_ms ms; clock resolution 1 ms); $cores cores; load average before:$(uptime | sed 's/.*average://')"
run baseline none
# Interleaved, so that a change in the machine's load falls on both cases alike.
for i in 1 2 3; do run "plugin#$i" 1; run "paranoia2#$i" 2; done
median plugin
median paranoia2
echo "loaded: $cores busy processes on $cores cores beside the game double, so more threads than cores"
start_load
run loaded 1
stop_load
echo "target (plugin, medians of 3 runs): >= 99.5% of frames within 1 ms of the applied cap, distance p99 <= 1 ms, busy-wait p50 <= 1 ms"
echo "cores=$cores cap_applied_ms=$cap_ms cap_nominal_ms=$cap_nominal_ms $(cat "$out/baseline.kv" "$out/plugin.kv" \
     "$out/paranoia2.kv" | tr '\n' ' ')$(grep -o 'loaded_within_1ms_pct=[^ ]*' "$out/loaded.kv")"
