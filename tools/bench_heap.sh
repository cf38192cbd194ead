#!/usr/bin/env bash
# Heap benchmark: the game double's heap scenario with 1, 2, 4 and 8 threads, side by side in one
# run, through the game's MemoryHeap entries: the game's own heap, mode 2 (the C runtime), mode 3
# (SimpleHeap1), mode 5 (ThreadHeap2) and mode 1 with a component library built on mimalloc (Debian's
# source package, compiled here with the toolchain; benchmark only). Each figure is the median of
# three runs. The last line is key=value pairs.
set -euo pipefail
build="$1"
operations="${2:-200000}"  # per thread
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/heap"
cores="$(nproc)"
mkdir -p "$out"

# The mimalloc peer: fetched and built once; a failure is reported and the rest still runs.
peer="$out/peer/BorlndMM.dll"
peer_note=""
if [ ! -f "$peer" ]; then
  if "$here/fetch_debian_source.sh" mimalloc "$build/third_party" 2>"$out/fetch.err"; then
    m="$build/third_party/mimalloc"
    mkdir -p "$out/peer"
    if ! i686-w64-mingw32-gcc -O2 -DNDEBUG -shared -static -s -I"$m/include" "$m/src/static.c" \
        "$here/bench/mimalloc_component.c" -o "$peer" -lpsapi -lshell32 -luser32 -ladvapi32 -lbcrypt \
        >"$out/peer/build.log" 2>&1; then
      peer_note="mimalloc peer: build failed (see $out/peer/build.log); mode 1 is left out"
      rm -f "$peer"
    fi
  else
    peer_note="mimalloc peer: the source package could not be fetched ($(tail -1 "$out/fetch.err")); mode 1 is left out"
  fi
fi
[ -f "$peer" ] && peer_note="mimalloc peer: $(cat "$build/third_party/mimalloc/.fetched" 2>/dev/null || echo mimalloc), src/static.c"

configs=(game mode2 mode3 mode5)
[ -f "$peer" ] && configs+=(mimalloc)

prepare() {  # prepare CONFIG DIR
  local config="$1" dir="$2" mode
  case "$config" in
    game) make_game_folder "$build" "$dir" none; return ;;
    mode2) mode=2 ;; mode3) mode=3 ;; mode5) mode=5 ;; mimalloc) mode=1 ;;
  esac
  make_game_folder "$build" "$dir"
  printf 'Master = {\r\n\tbReplaceHeap = 1\r\n}\r\nHeap = {\r\n\tiHeapAlgorithm = %s\r\n}\r\n' "$mode" \
    > "$dir/Data/fose/plugins/Vorlane.ini"
  if [ "$config" = mimalloc ]; then
    mkdir -p "$dir/Data/fose/plugins/ComponentDLLs"
    cp "$peer" "$dir/Data/fose/plugins/ComponentDLLs/BorlndMM.dll"
  fi
}

field() {  # field FILE KEY: the value after KEY in the heap_stress record
  awk -v key="$2" '$1 == "heap_stress" { for (i = 2; i < NF; i += 2) if ($i == key) print $(i + 1) }' "$1"
}

median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

declare -A ops ws private large
for threads in 1 2 4 8; do
  for config in "${configs[@]}"; do
    dir="$out/runs/$config"
    prepare "$config" "$dir"
    o=() w=() p=() l=()
    for rep in 1 2 3; do
      extra=()
      [ "$config" = game ] && extra=(--no-plugin)
      run_game "$dir" --frames 0 --seed "$rep" --heap-stress "$threads" "$operations" "${extra[@]}" >/dev/null 2>&1 || true
      if [ "$(field "$dir/results.txt" corrupt)" != 0 ]; then
        echo "$config with $threads threads: corrupt payloads or no result ($(grep -E '^(heap_stress|failure)' "$dir/results.txt" | head -2))" >&2
        exit 1
      fi
      o+=("$(field "$dir/results.txt" ops_per_second)")
      w+=("$(field "$dir/results.txt" peak_working_set_kb)")
      p+=("$(field "$dir/results.txt" peak_private_kb)")
      l+=("$(field "$dir/results.txt" large_share)")
    done
    ops[$config,$threads]=$(median3 "${o[@]}")
    ws[$config,$threads]=$(median3 "${w[@]}")
    private[$config,$threads]=$(median3 "${p[@]}")
    large[$config,$threads]=$(median3 "${l[@]}")
  done
done

echo "heap scenario: $operations operations per thread (60% 8-64 B, 30% 65-512, 9% 513-2048, 1% larger;"
echo "5% cross-thread frees, 2% reallocations), every payload checked; median of 3 runs; $cores cores"
for threads in 1 2 4 8; do
  [ "$threads" -gt "$cores" ] && echo "note: $threads threads on $cores cores (more threads than cores)"
done
echo "$peer_note"
printf '%-9s %7s %14s %12s %14s %12s\n' config threads ops_per_s peak_ws_kb peak_private_kb large_share
for config in "${configs[@]}"; do
  for threads in 1 2 4 8; do
    printf '%-9s %7s %14s %12s %14s %12s\n' "$config" "$threads" "${ops[$config,$threads]}" \
      "${ws[$config,$threads]}" "${private[$config,$threads]}" "${large[$config,$threads]}"
  done
done
echo "large_share: the part of the threads' time spent in operations on blocks above 2048 bytes"
echo "target: mode 5 at least as fast as mimalloc at 1 and 8 threads, peak working set no larger"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "na" }'; }
kv="cores=$cores operations_per_thread=$operations"
for threads in 1 8; do
  kv="$kv mode5_ops_t$threads=${ops[mode5,$threads]} mode2_ops_t$threads=${ops[mode2,$threads]}"
  kv="$kv game_ops_t$threads=${ops[game,$threads]} mode5_large_share_t$threads=${large[mode5,$threads]}"
done
if [ -f "$peer" ]; then
  kv="$kv mimalloc_ops_t1=${ops[mimalloc,1]} mimalloc_ops_t8=${ops[mimalloc,8]}"
  kv="$kv mode5_vs_mimalloc_t1=$(ratio "${ops[mode5,1]}" "${ops[mimalloc,1]}")"
  kv="$kv mode5_vs_mimalloc_t8=$(ratio "${ops[mode5,8]}" "${ops[mimalloc,8]}")"
  kv="$kv mode5_ws_vs_mimalloc=$(ratio "${ws[mode5,8]}" "${ws[mimalloc,8]}")"
else
  kv="$kv mode5_vs_mimalloc_t1=na mode5_vs_mimalloc_t8=na mode5_ws_vs_mimalloc=na"
fi
kv="$kv mode5_vs_mode2_t1=$(ratio "${ops[mode5,1]}" "${ops[mode2,1]}")"
kv="$kv mode5_vs_mode2_t8=$(ratio "${ops[mode5,8]}" "${ops[mode2,8]}")"
echo "$kv"
