#!/usr/bin/env bash
# The committed corpora of whole settings files through the real plug-in: each file becomes the
# Vorlane.ini of a game folder of the double, one load (no frames) runs under Wine, and the native
# build judges what the plug-in did (kept, replaced with a backup, or which fatal message ended the
# log) against its own outcome for the same bytes. A difference is a fault of one of the two builds.
#   tools/compare_corpus.sh BUILD [FILES]   (FILES: at most that many, spread over the corpus; 0: all)
set -euo pipefail
build="$1"
limit="${2:-0}"
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEDEBUG=-all WINEPREFIX="$build/wineprefix" WINEARCH=win32
runs="$build/corpus_runs"
rm -rf "$runs" && mkdir -p "$runs"

mapfile -t files < <(find "$top/tests/fuzz/corpus/settings_fuzzer" "$top/tests/fuzz/corpus/override_list_fuzzer" -type f | sort)
if [ "$limit" -gt 0 ] && [ "${#files[@]}" -gt "$limit" ]; then
  step=$(( (${#files[@]} + limit - 1) / limit ))
  picked=()
  for ((i = 0; i < ${#files[@]}; i += step)); do picked+=("${files[$i]}"); done
  files=("${picked[@]}")
fi

run_one() {
  local file="$1" folder="$runs/$(basename "$(dirname "$1")")_$(basename "$1")"
  mkdir -p "$folder/Data/fose/plugins"
  cp "$build/gamehost.exe" "$folder/"
  cp "$build/Vorlane.dll" "$folder/Data/fose/plugins/"
  cp "$file" "$folder/Data/fose/plugins/Vorlane.ini"
  local code=0
  (cd "$folder" && timeout 120 wine gamehost.exe --frames 0 </dev/null >/dev/null 2>&1) || code=$?
  "$build/native/settings_outcome" --judge "$file" "$folder" "$code" "$top/tests/unit/fixtures/Vorlane.ini"
}
export -f run_one
export build runs top

start=$SECONDS
printf '%s\n' "${files[@]}" | xargs -d '\n' -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {} >"$runs/outcomes.txt" || true
differ="$(grep -ac '^DIFFER' "$runs/outcomes.txt" || true)"
agree="$(grep -ac '^agree' "$runs/outcomes.txt" || true)"
kinds="$(LC_ALL=C sed -n 's/^agree [^:]*: native \([a-z]*\).*/\1/p' "$runs/outcomes.txt" | sort | uniq -c | tr -s ' ' | sed 's/^ //' | tr '\n' ',')"
echo "compare: ${#files[@]} corpus files through the plug-in in $((SECONDS - start))s: $agree agree (${kinds%,}), $differ differ" >&2
if [ "$differ" != 0 ] || [ "$((agree + differ))" != "${#files[@]}" ]; then
  grep -av '^agree' "$runs/outcomes.txt" | head -20 >&2
  echo "compare: every outcome is in $runs/outcomes.txt" >&2
  exit 1
fi
