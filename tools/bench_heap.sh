#!/usr/bin/env bash
# Heap benchmark: the game double's heap scenario with 1, 2, 4 and 8 threads through the game's
# MemoryHeap entries: the game's own heap, mode 2 (the C runtime), mode 3 (SimpleHeap1), mode 5
# (ThreadHeap2), and two peers built on mimalloc (Debian's source package, compiled here with the
# toolchain; benchmark only): mode 1 with it as the component library, and mimalloc placed directly
# behind the game's entries (the double's heap bodies call it, no plug-in: the allocator's own
# limit). Configurations are interleaved within each round; each figure is the median of the rounds.
# The last line is key=value pairs.
set -euo pipefail
build="$1"
operations="${2:-200000}"  # per thread
rounds="${3:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/game_folder.sh"
out="$build/bench/heap"
cores="$(nproc)"
thread_counts=(1 2 4 8)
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
      peer_note="mimalloc peer: build failed (see $out/peer/build.log); the mimalloc rows are left out"
      rm -f "$peer"
    fi
  else
    peer_note="mimalloc peer: the source package could not be fetched ($(tail -1 "$out/fetch.err")); the mimalloc rows are left out"
  fi
fi
[ -f "$peer" ] && peer_note="mimalloc peer: $(cat "$build/third_party/mimalloc/.fetched" 2>/dev/null || echo mimalloc), src/static.c"

configs=(game mode2 mode3 mode5)
[ -f "$peer" ] && configs+=(mimalloc_mode1 mimalloc_direct)

prepare() {  # prepare CONFIG DIR
  local config="$1" dir="$2" mode
  case "$config" in
    game) make_game_folder "$build" "$dir" none; return ;;
    mimalloc_direct)
      make_game_folder "$build" "$dir" none
      cp "$peer" "$dir/mimalloc_peer.dll"
      return ;;
    mode2) mode=2 ;; mode3) mode=3 ;; mode5) mode=5 ;; mimalloc_mode1) mode=1 ;;
  esac
  make_game_folder "$build" "$dir"
  printf 'Master = {\r\n\tbReplaceHeap = 1\r\n}\r\nHeap = {\r\n\tiHeapAlgorithm = %s\r\n}\r\n' "$mode" \
    > "$dir/Data/fose/plugins/Vorlane.ini"
  if [ "$config" = mimalloc_mode1 ]; then
    mkdir -p "$dir/Data/fose/plugins/ComponentDLLs"
    cp "$peer" "$dir/Data/fose/plugins/ComponentDLLs/BorlndMM.dll"
  fi
}

field() {  # field FILE KEY: the value after KEY in the heap_stress record
  awk -v key="$2" '$1 == "heap_stress" { for (i = 2; i < NF; i += 2) if ($i == key) print $(i + 1) }' "$1"
}

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for config in "${configs[@]}"; do prepare "$config" "$out/runs/$config"; done

declare -A ops ws private large cpu_ops
loads=()
for round in $(seq "$rounds"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for threads in "${thread_counts[@]}"; do
    for config in "${configs[@]}"; do
      dir="$out/runs/$config"
      extra=()
      [ "$config" = game ] && extra=(--no-plugin)
      [ "$config" = mimalloc_direct ] && extra=(--no-plugin --heap-library mimalloc_peer.dll)
      run_game "$dir" --frames 0 --seed "$round" --heap-stress "$threads" "$operations" "${extra[@]}" \
        >/dev/null 2>&1 || true
      if [ "$(field "$dir/results.txt" corrupt)" != 0 ] || [ "$(field "$dir/results.txt" failed)" != 0 ]; then
        echo "$config with $threads threads: corrupt payloads, failed calls or no result ($(grep -E '^(heap_stress|failure)' "$dir/results.txt" | head -2))" >&2
        exit 1
      fi
      ops[$config,$threads]+=" $(field "$dir/results.txt" ops_per_second)"
      ws[$config,$threads]+=" $(field "$dir/results.txt" peak_working_set_kb)"
      private[$config,$threads]+=" $(field "$dir/results.txt" peak_private_kb)"
      large[$config,$threads]+=" $(field "$dir/results.txt" large_share)"
      cpu_ops[$config,$threads]+=" $(field "$dir/results.txt" ops_per_cpu_second)"
    done
  done
done
loads+=("$(cut -d' ' -f1 /proc/loadavg)")
for key in "${!ops[@]}"; do
  ops[$key]=$(median "${ops[$key]}")
  ws[$key]=$(median "${ws[$key]}")
  private[$key]=$(median "${private[$key]}")
  large[$key]=$(median "${large[$key]}")
  cpu_ops[$key]=$(median "${cpu_ops[$key]}")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "na" }'; }
mops() { awk -v a="$1" 'BEGIN { printf "%.2f", a / 1e6 }'; }

echo "heap scenario: $operations operations per thread after each thread holds 4096 live blocks (98% free"
echo "and allocate, 5% of the frees by another thread; 2% reallocate; 60% 8-64 B, 30% 65-512, 9% 513-2048,"
echo "1% 2049-16384), every payload checked; median of $rounds interleaved rounds; $cores cores"
echo "machine load (1-minute average) at each round's start and at the end: ${loads[*]}"
for threads in "${thread_counts[@]}"; do
  [ "$threads" -gt "$cores" ] && echo "note: $threads threads on $cores cores (more threads than cores)"
done
echo "$peer_note"
printf '%-16s' "Mcalls/s"
for threads in "${thread_counts[@]}"; do printf '%9s' "t$threads"; done
printf '%10s %11s %11s %13s %15s %13s\n' t8/t1 cpu_eff_t1 cpu_eff_t8 peak_ws_kb_t8 peak_priv_kb_t8 large_share_t8
for config in "${configs[@]}"; do
  printf '%-16s' "$config"
  for threads in "${thread_counts[@]}"; do printf '%9s' "$(mops "${ops[$config,$threads]}")"; done
  printf '%10s %11s %11s %13s %15s %13s\n' "$(ratio "${ops[$config,8]}" "${ops[$config,1]}")" \
    "$(mops "${cpu_ops[$config,1]}")" "$(mops "${cpu_ops[$config,8]}")" "${ws[$config,8]}" "${private[$config,8]}" \
    "${large[$config,8]}"
done
echo "cpu_eff: million calls per second of the threads' CPU time (less sensitive to the machine's load)"
echo "large_share: the part of the threads' time spent in calls on blocks above 2048 bytes"
if [ -f "$peer" ]; then
  printf '%-16s %9s %9s\n' "mode 5 against" t1 t8
  for peer_config in mimalloc_direct mimalloc_mode1; do
    printf '%-16s %9s %9s\n' "$peer_config" "$(ratio "${ops[mode5,1]}" "${ops[$peer_config,1]}")" \
      "$(ratio "${ops[mode5,8]}" "${ops[$peer_config,8]}")"
  done
fi
echo "target: mode 5 at least as fast as mimalloc directly behind the entries at 1 and 8 threads"

kv="cores=$cores operations_per_thread=$operations rounds=$rounds load_start=${loads[0]} load_end=${loads[-1]}"
for threads in 1 8; do
  kv="$kv mode5_ops_t$threads=${ops[mode5,$threads]} mode2_ops_t$threads=${ops[mode2,$threads]}"
  kv="$kv game_ops_t$threads=${ops[game,$threads]} mode5_large_share_t$threads=${large[mode5,$threads]}"
done
if [ -f "$peer" ]; then
  for threads in 1 8; do
    kv="$kv mimalloc_direct_ops_t$threads=${ops[mimalloc_direct,$threads]}"
    kv="$kv mimalloc_mode1_ops_t$threads=${ops[mimalloc_mode1,$threads]}"
    kv="$kv mode5_vs_mimalloc_direct_t$threads=$(ratio "${ops[mode5,$threads]}" "${ops[mimalloc_direct,$threads]}")"
    kv="$kv mode5_vs_mimalloc_mode1_t$threads=$(ratio "${ops[mode5,$threads]}" "${ops[mimalloc_mode1,$threads]}")"
  done
  kv="$kv mode5_cpu_eff_vs_mimalloc_direct_t8=$(ratio "${cpu_ops[mode5,8]}" "${cpu_ops[mimalloc_direct,8]}")"
  kv="$kv mode5_ws_vs_mimalloc_direct_t8=$(ratio "${ws[mode5,8]}" "${ws[mimalloc_direct,8]}")"
else
  kv="$kv mode5_vs_mimalloc_direct_t1=na mode5_vs_mimalloc_direct_t8=na mode5_ws_vs_mimalloc_direct_t8=na"
fi
kv="$kv mode5_vs_mode2_t1=$(ratio "${ops[mode5,1]}" "${ops[mode2,1]}")"
kv="$kv mode5_vs_mode2_t8=$(ratio "${ops[mode5,8]}" "${ops[mode2,8]}")"
echo "$kv"
