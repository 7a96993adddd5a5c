#!/usr/bin/env bash
# The first minutes with the scripts: every script answers --help with its
# own usage at once (nothing built, nothing installed), and run.sh, run by a
# user without root on a machine that lacks packages, names exactly the ones
# that running needs. dpkg's status is faked (DPKG_STATUS) for that; as root
# the checks run as nobody, so that nothing gets installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-scripts.XXXXXX")
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
# A copy of scripts/: nobody may not reach the source folder (a checkout in
# /root), and nothing run here may touch it. Until packages are found missing
# the scripts need nothing else.
mkdir "$tmp/src"
cp -r "$source_dir/scripts" "$tmp/src/"
chmod -R a+rX "$tmp/src"
scripts=$tmp/src/scripts

# As root everything runs as nobody: a script that did not know --help
# must not install or build anything here.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

# ---- --help
# Every file directly in scripts/ is a command (files that are sourced live
# in scripts/lib/), run as the README shows it: scripts/NAME.
for s in "$scripts"/*; do
  [ -f "$s" ] || continue
  name=$(basename "$s")
  if [ ! -x "$source_dir/scripts/$name" ]; then
    fail "scripts/$name is not executable: a command, or a file to source that belongs in scripts/lib/"
    continue
  fi
  before=$(ls "$tmp/src")
  start=$(date +%s%N)
  out=$(cd "$tmp" && as_user timeout 20 bash "$s" --help 2>&1)
  rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  # Its usage is its own header comment.
  first=$(sed -n '2s/^# \{0,1\}//p' "$s")
  if [ $rc -eq 0 ] && [ "$(head -n1 <<<"$out")" = "$first" ]; then
    pass "$name --help ($ms ms)"
  else
    fail "$name --help: exit $rc, began with '$(head -n1 <<<"$out")'"
  fi
  [ "$(ls "$tmp/src")" = "$before" ] || fail "$name --help made something beside scripts/"
done

# ---- run.sh's packages, as a user without root
# The "sudo apt-get install ..." line run.sh prints, given a dpkg status.
named() { # status-file run.sh-arguments [VAR=value...]
  local status=$1 args=$2
  shift 2
  # shellcheck disable=SC2086 # args holds zero or one option
  as_user env -u WAYLAND_DISPLAY DISPLAY=:99 DPKG_STATUS="$status" HOME="$tmp" \
    RUN_BUILD_DIR="$tmp/build-run" "$@" bash "$scripts/run.sh" $args >"$tmp/out" 2>&1
  echo "exit=$? $(sed -n 's/^ *sudo apt-get install //p' "$tmp/out")"
}

: >"$tmp/empty"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if installed build-essential && installed qt6-base-dev && installed qt6-qpa-plugins; then
  # This machine's packages without cmake.
  awk -v RS= -v ORS='\n\n' '!/^Package: cmake\n/' /var/lib/dpkg/status >"$tmp/no-cmake"
fi
chmod 644 "$tmp"/empty "$tmp"/no-cmake 2>/dev/null

# status | extra environment | run.sh's arguments | expected line
while IFS='|' read -r status env args want; do
  [ -f "$tmp/$status" ] || continue
  # shellcheck disable=SC2086 # env holds zero or one assignment
  got=$(named "$tmp/$status" "$args" $env)
  if [ "$got" = "$want" ]; then
    pass "run.sh ${args:+$args }with $status status ${env:+($env) }names: ${want#exit=1 }"
  else
    fail "run.sh ${args:+$args }with $status status ${env:+($env) }: want '$want', got '$got'"
    cat "$tmp/out" >&2
  fi
done <<'EOF'
empty|||exit=1 build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev
empty|WAYLAND_DISPLAY=wayland-0||exit=1 build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev qt6-wayland
no-cmake|||exit=1 cmake
empty||--smoke|exit=1 build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev x11-utils
empty|DISPLAY=|--smoke|exit=1 build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev x11-utils xvfb
EOF
[ -e "$tmp/build-run" ] && fail "run.sh built although packages were missing"

finish
