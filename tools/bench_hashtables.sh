#!/usr/bin/env bash
# Hashtable benchmark: the game double's hashtable scenario, side by side in one run: game tables of
# both kinds created with 37 buckets and filled to ENTRIES entries by the main thread, then LOOKUPS
# timed lookups on the main thread, alone and with 4 worker threads looking up at the same time.
# The game's own bucket index routines against the plug-in with dynamic resizing (default scales
# and delay). The timed window holds the lookups only; the fill and its resizes are reported apart.
# The last line is key=value pairs.
set -euo pipefail
build="$1"
entries="${2:-100000}"
lookups="${3:-1000000}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/hashtables"
cores="$(nproc)"
mkdir -p "$out"

field() {  # field FILE KIND KEY: the value after KEY in the hashtable_stress record of KIND
  awk -v kind="$2" -v key="$3" '$1 == "hashtable_stress" && $3 == kind {
    for (i = 2; i < NF; i += 2) if ($i == key) print $(i + 1) }' "$1"
}

declare -A lookup fill buckets resizes found
for config in game plugin; do
  dir="$out/runs/$config"
  if [ "$config" = game ]; then
    make_game_folder "$build" "$dir" none
  else
    make_game_folder "$build" "$dir"
    printf 'Master = {\r\n}\r\nHashtables = {\r\n\tbAllowDynamicResizing = 1\r\n\tbEnableMessages = 0\r\n}\r\n' \
      > "$dir/Data/fose/plugins/Vorlane.ini"
  fi
  for workers in 0 4; do
    extra=()
    [ "$config" = game ] && extra=(--no-plugin)
    run_game "$dir" --frames 0 --hashtable-stress "$workers" "$entries" "$lookups" "${extra[@]}" >/dev/null 2>&1 || true
    for kind in int string; do
      r="$dir/results.txt"
      if [ "$(field "$r" "$kind" missing)" != 0 ] || [ "$(field "$r" "$kind" wrong_bucket)" != 0 ]; then
        echo "$config, $workers workers, $kind: entries missing or misplaced, or no result ($(grep -E '^(hashtable_stress|failure)' "$r" | head -2))" >&2
        exit 1
      fi
      lookup[$config,$workers,$kind]=$(field "$r" "$kind" lookup_seconds)
      fill[$config,$workers,$kind]=$(field "$r" "$kind" fill_seconds)
      buckets[$config,$workers,$kind]=$(field "$r" "$kind" final_buckets)
      resizes[$config,$workers,$kind]=$(field "$r" "$kind" resizes)
      found[$config,$workers,$kind]=$(field "$r" "$kind" main_found)
    done
  done
done

echo "hashtable scenario: tables of both kinds created with 37 buckets, filled to $entries entries on the"
echo "main thread, then $lookups timed lookups on the main thread (alone, and with 4 worker threads"
echo "looking up at the same time); game = the game's own routines, plugin = dynamic resizing; $cores cores"
[ 5 -gt "$cores" ] && echo "note: 5 threads on $cores cores (more threads than cores)"
printf '%-7s %7s %-7s %14s %10s %14s %8s %10s\n' config workers kind lookup_seconds found fill_seconds resizes buckets
for config in game plugin; do
  for workers in 0 4; do
    for kind in int string; do
      printf '%-7s %7s %-7s %14s %10s %14s %8s %10s\n' "$config" "$workers" "$kind" \
        "${lookup[$config,$workers,$kind]}" "${found[$config,$workers,$kind]}" "${fill[$config,$workers,$kind]}" \
        "${resizes[$config,$workers,$kind]}" "${buckets[$config,$workers,$kind]}"
    done
  done
done
echo "target: lookup_speedup_int and lookup_speedup_string (the game's lookup time over the plug-in's) at least 50"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "na" }'; }
kv="cores=$cores entries=$entries lookups=$lookups"
for kind in int string; do
  kv="$kv lookup_speedup_$kind=$(ratio "${lookup[game,0,$kind]}" "${lookup[plugin,0,$kind]}")"
done
for kind in int string; do
  kv="$kv lookup_speedup_${kind}_4workers=$(ratio "${lookup[game,4,$kind]}" "${lookup[plugin,4,$kind]}")"
  kv="$kv game_lookup_s_$kind=${lookup[game,0,$kind]} plugin_lookup_s_$kind=${lookup[plugin,0,$kind]}"
  kv="$kv plugin_fill_s_$kind=${fill[plugin,0,$kind]} plugin_resizes_$kind=${resizes[plugin,0,$kind]}"
done
echo "$kv"
