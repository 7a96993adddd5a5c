#!/usr/bin/env bash
# SQLite for the Windows build, from Debian's own source package: Debian has
# no SQLite built for the mingw-w64 cross compilers. Fetches the pinned
# version of the sqlite3 source package with `apt-get source` (adding a
# deb-src entry for the archive this machine already uses when root and none
# is there), checks each file's SHA-256 against the values pinned below,
# unpacks it with Debian's patches and makes SQLite's single-file
# amalgamation (sqlite3.c, sqlite3.h), whose version it checks too.
#
#   scripts/lib/sqlite-source.sh DEST    prints DEST/amalgamation, made once
#
# Called by scripts/windows.sh; the Windows CMake build compiles
# DEST/amalgamation/sqlite3.c for each architecture (PROJECT1_SQLITE_AMALGAMATION).
set -euo pipefail
case "${1:-}" in -h|--help|'') awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; [ -n "${1:-}" ]; exit ;; esac
dest=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
say() { printf 'sqlite-source.sh: %s\n' "$*" >&2; }

# The source package built, and its files' SHA-256 (from Debian 12's archive).
package=sqlite3
version=3.40.1-2+deb12u2
upstream=3.40.1
declare -A sha256=(
  [sqlite3_3.40.1-2+deb12u2.dsc]=ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23
  [sqlite3_3.40.1.orig.tar.xz]=aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655
  [sqlite3_3.40.1.orig-www.tar.xz]=a5e95a18d1b59729278860559ded78751b9163ffb5bb906c5cd24c015f71d5fd
  [sqlite3_3.40.1-2+deb12u2.debian.tar.xz]=0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca
)

out=$dest/amalgamation
if [ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && grep -q "^#define SQLITE_VERSION  *\"$upstream\"" "$out/sqlite3.h"; then
  echo "$out"
  exit 0
fi

# dpkg-source unpacks and patches; SQLite's own build makes the amalgamation
# with a native compiler and tclsh.
"$root/scripts/deps.sh" --only build-essential dpkg-dev tcl >&2

# A deb-src entry for the archive the machine's deb entries name.
has_deb_src() { apt-get source --print-uris "$package=$version" >/dev/null 2>&1; }
if ! has_deb_src; then
  list=/etc/apt/sources.list.d/project1-deb-src.sources
  if [ "$(id -u)" -ne 0 ]; then
    say "apt knows no source package $package $version: add a deb-src entry for your Debian archive"
    say "(as root: scripts/lib/sqlite-source.sh $dest does it, in $list) and run apt-get update"
    exit 1
  fi
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      # deb822 stanzas of the Debian archive: the same, as deb-src.
      awk -v RS= -v ORS='\n\n' '/(^|\n)Types:[^\n]*deb([ \n]|$)/ && /debian/' "$f" | sed 's/^Types:.*/Types: deb-src/'
    done
  } >"$list.new"
  if ! grep -q '^Types: deb-src' "$list.new"; then
    rm -f "$list.new"
    say "no Debian archive found in /etc/apt/sources.list.d/*.sources to add a deb-src entry for"
    exit 1
  fi
  mv "$list.new" "$list"
  say "added $list (deb-src for the archive already in use); apt-get update"
  apt-get -o DPkg::Lock::Timeout="${APT_LOCK_TIMEOUT:-600}" update >&2
  has_deb_src || { say "apt-get still knows no source package $package $version"; exit 1; }
fi

download=$dest/download
mkdir -p "$download"
(cd "$download" && apt-get source --download-only "$package=$version" >&2)
for file in "${!sha256[@]}"; do
  got=$(sha256sum "$download/$file" | cut -d' ' -f1)
  if [ "$got" != "${sha256[$file]}" ]; then
    say "$file: SHA-256 $got, not the pinned ${sha256[$file]}: not built"
    exit 1
  fi
done
say "$package $version: SHA-256 of its ${#sha256[@]} files as pinned"

src=$dest/src
rm -rf "$src"
dpkg-source --no-check -x "$download/${package}_${version}.dsc" "$src" >&2
[ "$(cat "$src/VERSION")" = "$upstream" ] || { say "the source says version $(cat "$src/VERSION"), not $upstream"; exit 1; }
log=$dest/amalgamation.log
(cd "$src" && ./configure && make sqlite3.c) >"$log" 2>&1 || { tail -n 20 "$log" >&2; say "making sqlite3.c failed"; exit 1; }
grep -q "^#define SQLITE_VERSION  *\"$upstream\"" "$src/sqlite3.h" || { say "sqlite3.h is not version $upstream"; exit 1; }
mkdir -p "$out"
cp "$src/sqlite3.c" "$src/sqlite3.h" "$out/"
say "made $out/sqlite3.c (SQLite $upstream)"
echo "$out"
