#!/usr/bin/env bash
# cmake --install into a temporary prefix, then checks the tree: exactly the
# program, the command-line companion, the simulated module and the desktop
# files, each valid.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

need desktop-file-validate:desktop-file-utils appstreamcli:appstream xmllint:libxml2-utils

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

if ! cmake --install "$build_dir" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
pass "cmake --install --prefix $prefix"

(cd "$prefix" && find . ! -type d | sed 's|^\./||') | same_files ""

for p in bin/Project1 bin/project1-cli bin/project1-simmodule; do
  if [ -x "$prefix/$p" ]; then pass "$p is executable"; else fail "$p is not executable"; fi
done

desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
icon=$prefix/share/icons/hicolor/scalable/apps/$app_id.svg

# desktop-file-validate exits 1 on errors; warnings only print.
out=$(desktop-file-validate "$desktop" 2>&1); rc=$?
[ -n "$out" ] && echo "$out"
if [ $rc -ne 0 ] || grep -qE ': (error|warning): ' <<<"$out"; then
  fail "desktop-file-validate $desktop"
else
  pass "desktop-file-validate"
fi

key() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
[ "$(key Exec)" = "Project1" ] && pass "Exec=Project1" || fail "Exec is '$(key Exec)', not Project1"
[ -x "$prefix/bin/$(key Exec)" ] && pass "Exec names an installed program" || fail "Exec names no installed program"
[ "$(key Icon)" = "$app_id" ] && pass "Icon=$app_id" || fail "Icon is '$(key Icon)', not $app_id"
[ "$(key Terminal)" = "false" ] && pass "Terminal=false" || fail "Terminal is not false"

# appstreamcli exits non-zero on errors and on warnings.
if appstreamcli validate --no-net "$metainfo"; then
  pass "appstreamcli validate --no-net"
else
  fail "appstreamcli validate --no-net $metainfo"
fi
# The tree check also matches the metainfo with its desktop file.
if appstreamcli validate-tree --no-net "$prefix"; then
  pass "appstreamcli validate-tree --no-net"
else
  fail "appstreamcli validate-tree --no-net $prefix"
fi
grep -q "<id>$app_id</id>" "$metainfo" && pass "metainfo id" || fail "metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
  && pass "metainfo launchable" || fail "metainfo launchable is not $app_id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" \
  && pass "metainfo has a release $version" || fail "metainfo has no release $version"

if xmllint --noout "$icon" && grep -q '<svg' "$icon"; then
  pass "icon is well-formed SVG"
else
  fail "icon $icon is not well-formed SVG"
fi

finish
