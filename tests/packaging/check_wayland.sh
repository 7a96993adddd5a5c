#!/usr/bin/env bash
# Starts the program on Wayland, under a headless weston, with Qt's Wayland
# plugin (qt6-wayland, which the package recommends) and not through
# XWayland: the plugin must load, the compositor must configure the window,
# and the program must still run after a few seconds.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

need weston:weston
plugin=$(find /usr/lib/*/qt6/plugins/platforms -name 'libqwayland-generic.so' 2>/dev/null | head -n1)
if [ -z "$plugin" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: Qt's Wayland plugin is missing: sudo apt-get install qt6-wayland" >&2
    exit 77
  fi
  echo "ERROR: Qt's Wayland plugin is missing (scripts/deps.sh installs qt6-wayland)" >&2
  exit 1
fi

program=$build_dir/app/Project1
[ -x "$program" ] || { echo "FAIL: no $program" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-wayland.XXXXXX")
weston_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null
  [ -n "$weston_pid" ] && wait "$weston_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A runtime folder of our own: the socket name then cannot clash with a
# compositor of the session, and X stays out of reach (no DISPLAY).
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME
socket=project1-test

weston --backend=headless-backend.so --socket="$socket" --idle-time=0 >"$tmp/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/$socket" ]; then
  cat "$tmp/weston.log" >&2
  echo "FAIL: weston --backend=headless-backend.so did not start" >&2
  exit 1
fi
pass "weston (headless) is up"

WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland QT_LOGGING_RULES='qt.qpa.plugin=true;qt.qpa.wayland=true' \
  "$program" >"$tmp/app.log" 2>&1 &
app_pid=$!
configured=0
for _ in $(seq 100); do
  grep -q 'Received xdg_toplevel.configure' "$tmp/app.log" && { configured=1; break; }
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done

grep -q 'Successfully loaded Qt platform plugin "wayland"' "$tmp/app.log" \
  && pass "Qt's wayland plugin loaded" || fail "Qt's wayland plugin did not load"
[ "$configured" = 1 ] && pass "weston configured the window" || fail "the window was never configured"
sleep 2
if kill -0 "$app_pid" 2>/dev/null; then
  pass "Project1 still runs"
else
  wait "$app_pid"
  fail "Project1 ended (exit $?)"
  app_pid=
fi
[ "$failures" -ne 0 ] && { tail -n 30 "$tmp/app.log" >&2; tail -n 10 "$tmp/weston.log" >&2; }
finish
