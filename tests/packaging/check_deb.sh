#!/usr/bin/env bash
# Builds the .deb with cpack into a temporary folder and inspects it:
# control fields, Depends (Qt libraries and the platform plugins), contents,
# copyright and changelog, and what lintian says (any error or warning
# fails). A second cpack run a little later must give the same bytes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

need dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev lintian:lintian

# As scripts/package.sh does: every time in the package is the last commit's.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) \
  || SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Timestamp)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# cpack first builds the "preinstall" target (all), as "make package" does:
# nothing to do right after a build.
make_deb() { # folder
  mkdir -p "$1"
  if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$1" >"$1/cpack.log" 2>&1; then
    cat "$1/cpack.log" >&2
    find "$1/_CPack_Packages" -name "*Output.log" -exec tail -n 40 {} + >&2 2>/dev/null
    echo "FAIL: cpack" >&2
    exit 1
  fi
  debs=("$1"/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    cat "$1/cpack.log" >&2
    echo "FAIL: expected one .deb in $1, found: ${debs[*]}" >&2
    exit 1
  fi
  deb=${debs[0]}
}
make_deb "$tmp/again"
first=$deb
# Every file is installed anew, with a new time, by the second run.
sleep 1.1
make_deb "$tmp"
if cmp "$first" "$deb"; then
  pass "two cpack runs give the same bytes (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
else
  fail "two cpack runs give different packages"
fi
arch=$(dpkg --print-architecture)
pass "cpack made $(basename "$deb")"
[ "$(basename "$deb")" = "project1_${version}_${arch}.deb" ] \
  && pass "file name" || fail "file name is not project1_${version}_${arch}.deb"

if ! dpkg-deb -I "$deb" >"$tmp/info" 2>&1; then
  cat "$tmp/info" >&2
  fail "dpkg-deb -I"
fi
cat "$tmp/info"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = project1 ] && pass "Package: project1" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version: $version" || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] && pass "Architecture: $arch" || fail "Architecture is '$(field Architecture)'"
# A placeholder address would pass lintian: the reserved example domains
# and top-level names are refused here.
maintainer=$(field Maintainer)
if grep -qE '^[^<>]+ <[^@<> ]+@[^@<> ]+\.[a-z]+>$' <<<"$maintainer" \
   && ! grep -qiE '@(([^>]*\.)?example\.(org|com|net)|[^>]*\.(example|invalid|test|localhost|local))>|@localhost' <<<"$maintainer"; then
  pass "Maintainer: $maintainer"
else
  fail "Maintainer is no real address: '$maintainer'"
fi
[ -n "$(field Section)" ] && pass "Section: $(field Section)" || fail "no Section"

# Package names in Depends, one a line, versions and alternatives dropped.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | grep -v '^$')
for d in libqt6widgets6 libqt6gui6 libqt6core6 libc6 qt6-qpa-plugins; do
  grep -qx "$d" <<<"$depends" && pass "Depends has $d" || fail "Depends lacks $d"
done
recommends=$(field Recommends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//')
printf '%s\n%s\n' "$recommends" "$depends" | grep -qx qt6-wayland \
  && pass "qt6-wayland recommended" || fail "neither Recommends nor Depends has qt6-wayland"

# The copyright file and the changelog, as installed.
mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
doc=$tmp/root/usr/share/doc/project1
if [ -f "$doc/copyright" ]; then
  head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    && pass "copyright is machine-readable (DEP-5)" || fail "copyright has no DEP-5 Format line"
  # The licence paragraph's text, unindented, is LICENSE's text below its copyright line.
  sed -n '/^License: /,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$tmp/licence.got"
  sed '1,/^Copyright (c) /d' "$source_dir/LICENSE" | sed '/./,$!d' >"$tmp/licence.want"
  if diff -u "$tmp/licence.want" "$tmp/licence.got" >"$tmp/licence.diff"; then
    pass "copyright holds LICENSE's text"
  else
    cat "$tmp/licence.diff" >&2
    fail "copyright differs from LICENSE"
  fi
  grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" "$doc/copyright" \
    && pass "copyright names LICENSE's holder" || fail "copyright's holder is not LICENSE's"
else
  fail "no usr/share/doc/project1/copyright"
fi
if [ -f "$doc/changelog.gz" ]; then
  gzip -dc "$doc/changelog.gz" >"$tmp/changelog"
  [ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] \
    && pass "changelog's last entry is $version" || fail "changelog's last entry is not $version"
  [ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Maintainer)" = "$maintainer" ] \
    && pass "changelog signed by the Maintainer" || fail "changelog's address is not the Maintainer's"
else
  fail "no usr/share/doc/project1/changelog.gz"
fi

if ! dpkg-deb -c "$deb" >"$tmp/contents" 2>&1; then
  cat "$tmp/contents" >&2
  fail "dpkg-deb -c"
fi
# Everything but folders; the path is the last field (no spaces in ours).
grep -v '^d' "$tmp/contents" | awk '{print $NF}' | sed 's|^\./||' | same_files "usr/"
if awk '{print $2}' "$tmp/contents" | grep -qv '^root/root$'; then
  fail "files not owned by root/root"
else
  pass "all owned by root/root"
fi
if grep -qE '_test|test_|/bench|fuzz|/simmodule$' "$tmp/contents"; then
  fail "test, benchmark or fuzz programs in the package:"
  grep -E '_test|test_|/bench|fuzz|/simmodule$' "$tmp/contents" >&2
else
  pass "no test, benchmark or fuzz programs"
fi

# Debian's policy checker at its default level: errors and warnings fail.
# (It says that it runs as root in CI; that line is no finding.)
lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1
rc=$?
grep -v 'running with root privileges is not recommended' "$tmp/lintian.log"
if [ $rc -eq 0 ] && ! grep -qE '^[EW]: ' "$tmp/lintian.log"; then
  pass "lintian: no errors, no warnings"
else
  fail "lintian (exit $rc)"
fi

finish
