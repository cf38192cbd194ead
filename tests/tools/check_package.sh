#!/usr/bin/env bash
# The release archive as a player gets it: the same bytes from the same DLL and readme whatever the
# files' times and permissions, the layout mod managers install, and a fresh game folder of the
# double unpacked from it that runs with the default settings and with every feature on.
set -uo pipefail
top="$1"; build="$2"
work="$build/tests/package"
rm -rf "$work"; mkdir -p "$work"
fail=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports a failure
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

# Two builds of the same sources: the same DLL bytes with different times and permissions.
mkdir -p "$work/build_a" "$work/build_b"
cp "$build/Vorlane.dll" "$work/build_a/"
cp "$build/Vorlane.dll" "$work/build_b/"
touch -d '2001-02-03 04:05:06' "$work/build_b/Vorlane.dll"; chmod 600 "$work/build_b/Vorlane.dll"
"$top/tools/package.sh" "$work/build_a" "$work/a.zip" >/dev/null || { echo "FAILED: package.sh"; exit 1; }
(umask 077; "$top/tools/package.sh" "$work/build_b" "$work/b.zip" >/dev/null)
check "the archive's bytes depend only on what it holds" cmp "$work/a.zip" "$work/b.zip"

# The DLL carries no link time, so a rebuild of the same sources gives the same bytes.
check "the DLL's link time is zero" sh -c "i686-w64-mingw32-objdump -p '$build/Vorlane.dll' | grep -q '^Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970'"

names="$(unzip -Z1 "$work/a.zip" | tr '\n' ' ')"
check "the archive holds Data/fose/plugins/ with the DLL and the readme, nothing else" \
  test "$names" = "Data/fose/plugins/Vorlane.dll Data/fose/plugins/Vorlane_readme.txt "
check "the archive's DLL is the build's" cmp <(unzip -p "$work/a.zip" Data/fose/plugins/Vorlane.dll) "$build/Vorlane.dll"
check "the readme has Windows line ends and the text of docs/players_readme.txt" \
  cmp <(unzip -p "$work/a.zip" Data/fose/plugins/Vorlane_readme.txt) <(sed 's/$/\r/' "$top/docs/players_readme.txt")

# A game folder made from the archive alone, plus the double's exe.
unpack() {
  local game="$work/$1"
  mkdir -p "$game"
  unzip -q "$work/a.zip" -d "$game"
  cp "$build/gamehost.exe" "$game/"
}
run() {  # run GAME OPTIONS...: the double in its folder; the exit code
  local game="$work/$1"; shift
  (cd "$game" && wine ./gamehost.exe "$@" </dev/null >stdout.txt 2>&1)
}
# grep -q stops reading at the first match: it reads a process substitution, so that the writer's
# broken pipe is no failure of the check.
log_has() { grep -qxF -- "$2" <(tr -d '\r' < "$work/$1/Vorlane.log"); }
results() { tr -d '\r' < "$work/$1/results.txt"; }
results_have() { grep -qxF -- "$2" <(results "$1"); }
results_match() { grep -qxE -- "$2" <(results "$1"); }
log_match() { grep -qxE -- "$2" <(tr -d '\r' < "$work/$1/Vorlane.log"); }

unpack defaults
run defaults --frames 40 --work-range 2 10
check "defaults: the session ran to its end" test $? = 0
check "defaults: the settings file was created" log_has defaults \
  "Creating new .ini file at path $(cd "$work/defaults" && winepath -w Data/fose/plugins/Vorlane.ini 2>/dev/null)"
check "defaults: the load finished" log_has defaults "CallPerf stuff done"
check "defaults: the per-frame hook is in place" log_has defaults "hook point 1: using DX8 mouse code"
for slot in GetTickCount EnterCriticalSection DirectInput8Create; do
  check "defaults: $slot replaced" results_have defaults "slot $slot replaced"
done
check "defaults: the heap is the game's" results_have defaults "heap_entry allocate kept"
check "defaults: 40 frames ran" results_match defaults "frame 39 .*"

unpack everything
printf '%s\r\n' 'Master = {' '	bReplaceHeap = 1' '	bFastExit = 1' '	bLogToConsole = 1' '}' \
  'FPS_Management = {' '	MaximumFPS = 60' '	iSmoothFrames = 4' '	iSmoothMode = 1' '	bFPSConsoleSPAM = 1' '}' \
  'CriticalSections = {' '	bEnableProfiling = 1' '}' \
  'LightCriticalSections = {' '	bFullHooks = 1' '	bEnableProfiling = 1' '}' \
  'Heap = {' '	bEnableProfiling = 1' '}' \
  'Hashtables = {' '	bAllowDynamicResizing = 1' '	bEnableProfiling = 1' '}' \
  'OverrideList = {' '	ProfiledCall = {' '		CallAddress = 0x40C110' '		Name = timed work' '	}' '}' \
  > "$work/everything/Data/fose/plugins/Vorlane.ini"
run everything --frames 90 --work-range 2 10 --lock-stress 4 2000 --lcs-stress 4 500 --heap-stress 4 20000 \
  --hashtable-stress 2 20000 1000 --profiled-calls 200 --exit-path
check "every feature: the session ran to its end" test $? = 0
for line in "Critical Sections profiling enabled" "Light Critical Sections: full hooks enabled (profiling enabled)" \
  "MemoryHeap Optimization Mode 5: attempting to completely replace the Oblivion heap manager with my ThreadHeap2" \
  "MemoryHeap profiling enabled" "dynamic-size hashtables with profiling" "hook point 1: using DX8 mouse code" \
  "CallPerf stuff done"; do
  check "every feature: the log says \"$line\"" log_has everything "$line"
done
check "every feature: the game ended through the fast exit" \
  test "$(tr -d '\r' < "$work/everything/Vorlane.log" | tail -n 1)" = "exiting via FastExit"
check "every feature: frames are paced at 60 a second, slow motion below 10" \
  results_match everything "console [0-9]+ clamping: 16 to 100.*"
for slot in GetTickCount EnterCriticalSection InterlockedCompareExchange; do
  check "every feature: $slot replaced" results_have everything "slot $slot replaced"
done
check "every feature: the game's spin lock is replaced" results_have everything "code light_cs_enter replaced"
check "every feature: the heap is replaced" results_have everything "heap_entry allocate replaced"
check "every feature: blocks from before the load are intact" results_match everything "heap_preload .* corrupt 0"
check "every feature: the heap scenario found no fault" \
  results_match everything "heap_stress .* corrupt 0 misaligned 0 failed 0 .*"
check "every feature: the spin locks kept exclusion" results_have everything "lcs_violations exclusion 0 owner 0"
check "every feature: the lock scenario ran" results_match everything "lock_stress .*"
check "every feature: the named call site is timed" log_match everything "CallPerf::hook_call\(0040C110\) - slot 0, .*"
check "every feature: no table entry went missing or astray" \
  results_match everything "hashtable_stress kind int .* missing_after_resize 0 missing 0 wrong_bucket 0 freed_reads 0"
check "every feature: the settings file was kept" test "$(grep -c bFullHooks "$work/everything/Data/fose/plugins/Vorlane.ini")" = 1

[ $fail = 0 ] || { echo "logs and results are in $work"; exit 1; }
