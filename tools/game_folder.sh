# Shell helpers shared by the demo and the benchmarks: lay out a game folder and run the double.
# make_game_folder BUILD DIR [plugin]: gamehost.exe in DIR, Vorlane.dll under Data\fose\plugins\.
make_game_folder() {
  local build="$1" dir="$2" plugin="${3:-plugin}"
  rm -rf "$dir"
  mkdir -p "$dir/Data/fose/plugins"
  cp "$build/gamehost.exe" "$dir/"
  [ "$plugin" = plugin ] && cp "$build/Vorlane.dll" "$dir/Data/fose/plugins/"
  return 0
}
# run_game DIR OPTIONS...: runs the double in DIR under Wine; returns its exit code.
run_game() {
  local dir="$1"; shift
  (cd "$dir" && wine ./gamehost.exe "$@" </dev/null)
}
