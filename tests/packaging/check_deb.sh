#!/usr/bin/env bash
# Builds the .deb with cpack into a temporary folder and inspects it:
# control fields, Depends (Qt libraries and the platform plugins), contents.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

need dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# cpack first builds the "preinstall" target (all), as "make package" does:
# nothing to do right after a build.
if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  find "$tmp/_CPack_Packages" -name "*Output.log" -exec tail -n 40 {} + >&2 2>/dev/null
  echo "FAIL: cpack" >&2
  exit 1
fi
debs=("$tmp"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: expected one .deb in $tmp, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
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
[ -n "$(field Maintainer)" ] && pass "Maintainer set" || fail "no Maintainer"
[ -n "$(field Section)" ] && pass "Section: $(field Section)" || fail "no Section"

# Package names in Depends, one a line, versions and alternatives dropped.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | grep -v '^$')
for d in libqt6widgets6 libqt6gui6 libqt6core6 libc6 qt6-qpa-plugins; do
  grep -qx "$d" <<<"$depends" && pass "Depends has $d" || fail "Depends lacks $d"
done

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

finish
