#!/usr/bin/env bash
# Runs the native build's fuzzers side by side for SECONDS each, starting from the committed
# corpus (tests/fuzz/corpus/NAME); new inputs collect in NATIVE/corpus/NAME. With --update, the
# committed corpus is replaced by the minimised union of both. An input that breaks a property is
# kept in NATIVE/findings/NAME and makes the run fail; each one belongs in the unit tests as a case.
#   tools/fuzz.sh NATIVE_BUILD SECONDS [--update]
set -euo pipefail
native="$1"
seconds="$2"
update="${3:-}"
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
declare -A max_len=([settings_fuzzer]=4096 [override_list_fuzzer]=4096 [number_fuzzer]=64
  [override_entries_fuzzer]=4096 [report_fuzzer]=8192 [site_check_fuzzer]=56)

pids=()
for fuzzer in "${!max_len[@]}"; do
  mkdir -p "$native/corpus/$fuzzer" "$native/findings/$fuzzer"
  "$native/$fuzzer" -max_total_time="$seconds" -max_len="${max_len[$fuzzer]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$native/findings/$fuzzer/" \
    "$native/corpus/$fuzzer" "$top/tests/fuzz/corpus/$fuzzer" >"$native/$fuzzer.log" 2>&1 &
  pids+=("$!:$fuzzer")
done
failed=0
for entry in "${pids[@]}"; do
  pid="${entry%%:*}" fuzzer="${entry#*:}"
  if wait "$pid"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$native/$fuzzer.log")"
    echo "fuzz: $fuzzer: ${runs:-?} inputs in ${seconds}s, no property broken" >&2
  else
    failed=1
    echo "fuzz: $fuzzer FOUND A FAULT; inputs kept in $native/findings/$fuzzer:" >&2
    ls "$native/findings/$fuzzer" >&2
    grep -A4 -E 'property broken|ERROR: (Address|Undefined|libFuzzer)|runtime error' "$native/$fuzzer.log" | head -20 >&2
  fi
done
[ "$failed" = 0 ] || exit 1

if [ "$update" = --update ]; then
  for fuzzer in "${!max_len[@]}"; do
    merged="$native/merged/$fuzzer"
    rm -rf "$merged" && mkdir -p "$merged"
    "$native/$fuzzer" -merge=1 -max_len="${max_len[$fuzzer]}" "$merged" "$top/tests/fuzz/corpus/$fuzzer" \
      "$native/corpus/$fuzzer" >"$native/$fuzzer.merge.log" 2>&1
    rm -rf "$top/tests/fuzz/corpus/$fuzzer" && mv "$merged" "$top/tests/fuzz/corpus/$fuzzer"
    echo "fuzz: $fuzzer: committed corpus now $(ls "$top/tests/fuzz/corpus/$fuzzer" | wc -l) inputs" >&2
  done
fi
