#!/usr/bin/env bash
# Frame pacing benchmark: 600 frames with a work time drawn uniformly from 2 to 14 ms,
# (a) the game double alone, (b) with Vorlane capped at 60 frames per second. Prints both side by
# side; the last line is key=value pairs.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/frames"
cap_ms=16.667
options=(--frames 600 --work-range 2 14 --seed 11)

make_game_folder "$build" "$out/baseline" none
make_game_folder "$build" "$out/plugin"
printf 'Master = {\r\n}\r\nFPS_Management = {\r\n\tMaximumFPS = 60\r\n}\r\n' > "$out/plugin/Data/fose/plugins/Vorlane.ini"
run_game "$out/baseline" --no-plugin "${options[@]}"
run_game "$out/plugin" "${options[@]}"

echo "frame intervals over 600 frames, work 2..14 ms uniform; cap 1000/60 = $cap_ms ms (clock resolution 1 ms)"
kv=""
for run in baseline plugin; do
  stats=$(awk -v label=$run -v cap_ms=$cap_ms -v skip=2 -f "$here/frame_stats.awk" "$out/$run/results.txt")
  printf '%s\n' "$stats" | grep -v '^kv '
  kv="$kv $(printf '%s\n' "$stats" | sed -n 's/^kv //p')"
done
echo "target (plugin): >= 99% of frames within 1 ms of the cap; busy-wait p50 <= iSchedulingParanoia + 1 = 2 ms"
echo "${kv# }"
