#!/usr/bin/env bash
# fetch_debian_source.sh NAME DEST: unpacks Debian's source package NAME into DEST/NAME (nothing to
# do when it is there). The deb-src entry it needs mirrors the machine's own archive entries and
# lives in a temporary folder handed to apt for this one call, so /etc/apt is never changed.
set -euo pipefail
name="$1" dest="$2"
[ -f "$dest/$name/.fetched" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "fetch: the source package $name is needed; run ./dev build as root once" >&2
  exit 1
fi
command -v dpkg-source >/dev/null || { echo "fetch: dpkg-source is missing (dpkg-dev)" >&2; exit 1; }
entries="$(mktemp -d)"
work="$(mktemp -d)"
trap 'rm -rf "$entries" "$work"' EXIT
# One-line entries become deb-src lines; deb822 files get deb-src as their type.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$entries/mirror.list"
else
  : > "$entries/mirror.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$entries/mirror.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" > "$entries/$(basename "$f")"
done
apt_options=(-o "Dir::Etc::sourcelist=$entries/mirror.list" -o "Dir::Etc::sourceparts=$entries"
  -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" update -qq >/dev/null 2>&1 || true
if ! (cd "$work" && apt-get "${apt_options[@]}" source -qq "$name" >/dev/null 2>"$work.err"); then
  echo "fetch: apt-get source $name failed:" >&2
  cat "$work.err" >&2
  rm -f "$work.err"
  exit 1
fi
rm -f "$work.err"
unpacked="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)"
[ -n "$unpacked" ] || { echo "fetch: apt-get source $name unpacked nothing" >&2; exit 1; }
mkdir -p "$dest"
rm -rf "${dest:?}/$name"
mv "$unpacked" "$dest/$name"
basename "$unpacked" > "$dest/$name/.fetched"
