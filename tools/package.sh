#!/usr/bin/env bash
# The release archive: package.sh BUILD ARCHIVE. The layout mod managers install (one top folder,
# Data), the players' readme beside the DLL with Windows line ends. The archive's bytes depend only
# on the files it holds: every entry has the time of the last commit (or SOURCE_DATE_EPOCH), fixed
# permissions, no extra attributes, and the entries come in sorted order.
set -euo pipefail
build="$1"
archive="$(realpath -m "$2")"
top="$(cd "$(dirname "$0")/.." && pwd)"
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 315532800)}"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
plugins="$stage/Data/fose/plugins"
mkdir -p "$plugins"
cp "$build/Vorlane.dll" "$plugins/Vorlane.dll"
sed 's/\r*$/\r/' "$top/docs/players_readme.txt" > "$plugins/Vorlane_readme.txt"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +

rm -f "$archive"
mkdir -p "$(dirname "$archive")"
# zip keeps times as local time: UTC makes them the same on every machine.
(cd "$stage" && find Data -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -@ "$archive")
echo "$archive"
