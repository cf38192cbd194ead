#!/usr/bin/env bash
# Call profiler benchmark: the cost of one profiled call, side by side in one run: (a) the game
# alone (no plug-in), (b) the plug-in with no call named, (c) the plug-in timing the call. Each
# run calls a game function that returns at once through its call site, 7 rounds of 1e6 calls on
# the main thread, and reports its median round; the last line is key=value pairs.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/calls"
calls=${CALL_BENCH_CALLS:-1000000}
configs=(system unnamed named)

for config in "${configs[@]}"; do
  if [ "$config" = system ]; then
    make_game_folder "$build" "$out/$config" none
  else
    make_game_folder "$build" "$out/$config"
  fi
done
printf 'Master = {\r\n}\r\n' > "$out/unnamed/Data/fose/plugins/Vorlane.ini"
printf 'Master = {\r\n}\r\nOverrideList = {\r\n\tProfiledCall = {\r\n\t\tCallAddress = 0x40C505\r\n\t}\r\n}\r\n' \
  > "$out/named/Data/fose/plugins/Vorlane.ini"

echo "cores: $(nproc); threads used: 1 (the main thread)"
declare -A ns
for config in "${configs[@]}"; do
  flag=""
  [ "$config" = system ] && flag=--no-plugin
  run_game "$out/$config" --frames 1 --call-overhead "$calls" $flag >/dev/null 2>&1
  ns[$config]=$(awk '$1 == "call_overhead" {print $3}' "$out/$config/results.txt")
  printf '%-8s %8s ns per call\n' "$config" "${ns[$config]}"
done
echo "system_ns=${ns[system]} unnamed_ns=${ns[unnamed]} named_ns=${ns[named]}"
