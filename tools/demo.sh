#!/usr/bin/env bash
# The main job: about ten seconds of the game double with a varying work load, once alone and
# once with Vorlane at its default settings; prints the pacing summary and the log, plots both.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/demo"
mkdir -p "$out"

# 300 frames: light frames of 4 to 26 ms, a heavy stretch of 150 ms frames, and a few single spikes.
work=$(awk 'BEGIN { srand(7); for (i = 0; i < 300; i++) {
  w = 4 + int(rand() * 23); if (i >= 150 && i < 165) w = 150; if (i % 70 == 69) w = 90;
  printf "%s%d", (i ? "," : ""), w } }')

make_game_folder "$build" "$out/baseline" none
make_game_folder "$build" "$out/vorlane"
echo "running the game double alone, then with Vorlane (about 10 s each)..."
run_game "$out/baseline" --no-plugin --frames 300 --work-list "$work"
# On standard output the plug-in says that it found no settings file; in this fresh folder that is
# the first start, on which it writes the default file: say so on the next line.
run_game "$out/vorlane" --frames 300 --work-list "$work" | awk '{ print; fflush() }
  /^TextSection::load_file: error opening file / {
    print "(first start: there is no settings file yet, so Vorlane writes the default one, see \"Creating new .ini file\" in the log below)"
    fflush() }'

echo
echo "== Vorlane.log =="
tr -d '\r' < "$out/vorlane/Vorlane.log"
echo
echo "== frame pacing (cap 30 per second: 33 ms applied, 1000/30 rounded down; game time per frame clamped to 100 ms) =="
awk -v label=baseline -v cap_ms=33 -v nominal_ms=33.333 -v skip=2 -f "$here/frame_stats.awk" "$out/baseline/results.txt" | grep -v '^kv'
awk -v label=vorlane -v cap_ms=33 -v nominal_ms=33.333 -v skip=2 -f "$here/frame_stats.awk" "$out/vorlane/results.txt" | grep -v '^kv'

for run in baseline vorlane; do
  awk '$1 == "frame" { print $2, $3, $4 }' "$out/$run/results.txt" > "$out/$run.dat"
done
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,800 noenhanced
set output "$out/frame_pacing.png"
set multiplot layout 2,1 title "Game double, varying work load: without and with Vorlane (defaults: cap 30 fps, slow motion below 10 fps)"
set grid
set ylabel "ms"
set xlabel "frame"
set yrange [0:*]
set title "frame interval (real time between frames)"
plot "$out/baseline.dat" using 1:2 with lines title "without Vorlane", \
     "$out/vorlane.dat" using 1:2 with lines title "with Vorlane", 33 with lines dashtype 2 lw 1.5 lc rgb "black" title "33 ms cap (applied)"
set title "game time per frame (what the game is told has passed)"
plot "$out/baseline.dat" using 1:3 with lines title "without Vorlane", \
     "$out/vorlane.dat" using 1:3 with lines title "with Vorlane", 100 with lines dashtype 2 lw 1.5 lc rgb "black" title "100 ms ceiling"
unset multiplot
GNUPLOT
echo
echo "plot: $out/frame_pacing.png"
