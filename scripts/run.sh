#!/usr/bin/env bash
# Builds the program, project1-cli and the simulated module in build-run/,
# then starts them: the module on a new pseudo-terminal, linked into a folder
# of your own, whose path it prints (type that path into "COM port:", or pick
# it from the list there, and press Open), then the window. Closing the
# window ends both.
#
#   scripts/run.sh [MODULE OPTION...]   options go to the simulated module,
#                                       e.g. --data hello, --link /tmp/module
#   scripts/run.sh --no-module          the window alone, for a real module
#   scripts/run.sh --station [MODULE OPTION...]
#                                       the bench window (project1-station)
#                                       instead; tick the module in its
#                                       port list and press Start
#   scripts/run.sh --smoke [MODULE OPTION...]
#                                       a smoke test that ends by itself: the
#                                       same, on this X display or else on a
#                                       virtual screen (Xvfb); once the window
#                                       is shown both are ended, exit 0
#   scripts/run.sh --help               this help (and the module's, once built)
#
#   RUN_BUILD_DIR=build-run   where to build; not build/, which scripts/test.sh
#                             uses, so that both can run at once
#   SMOKE_TIMEOUT=60          seconds --smoke waits for the window
#
# Needs only a C++ compiler, CMake and Qt 6 (the tests and benchmarks are not
# built), and a graphical session; --smoke also needs x11-utils, and xvfb
# without a display. As root it installs what is missing; as another user it
# names the missing Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

build=${RUN_BUILD_DIR:-build-run}
module=1
smoke=0
station=0
case "${1:-}" in
  -h|--help)
    usage
    if [ -x "$build/tools/simmodule" ]; then
      echo
      echo "The simulated module's options ($build/tools/simmodule --help):"
      "$build/tools/simmodule" --help
    else
      echo
      echo "The simulated module's options: $build/tools/simmodule --help, after a first run."
    fi
    exit 0
    ;;
  --no-module) module=0; shift ;;
  --station) station=1; shift ;;
  --smoke) smoke=1; shift ;;
esac

extra=()
if [ "$smoke" = 1 ]; then
  extra=(x11-utils)
  [ -z "${DISPLAY:-}" ] && extra+=(xvfb)
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the program needs an X11 or Wayland session." >&2
  echo "Start it from a terminal on your desktop. On a machine without one," >&2
  echo "scripts/run.sh --smoke checks that it builds and starts (a smoke test)." >&2
  exit 1
fi

scripts/deps.sh --run "${extra[@]}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DPROJECT1_BENCH=OFF >/dev/null
. scripts/lib/progress.sh
build_with_progress "$build" cmake --build "$build" -j"$(nproc)" --target Project1 project1-cli project1-station simmodule-bin

module_pid=
app_pid=
xvfb_pid=
tmp=
cleanup() {
  local pid
  for pid in "$app_pid" "$module_pid" "$xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$tmp" ] && rm -rf "$tmp"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-run.XXXXXX")

if [ "$smoke" = 1 ]; then
  if [ -z "${DISPLAY:-}" ]; then
    . scripts/lib/xvfb.sh
    start_xvfb "$tmp" 640x480x24
    echo "Smoke test on a virtual screen (Xvfb, display $DISPLAY)"
  fi
  # xwininfo sees X windows only, also on a Wayland desktop with XWayland.
  export QT_QPA_PLATFORM=xcb
fi

if [ "$module" = 1 ]; then
  "$build/tools/simmodule" "$@" >"$tmp/module.out" &
  module_pid=$!
  for _ in $(seq 50); do
    grep -q "ready" "$tmp/module.out" && break
    kill -0 "$module_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "ready" "$tmp/module.out"; then
    cat "$tmp/module.out"
    if ! kill -0 "$module_pid" 2>/dev/null; then
      wait "$module_pid" && rc=0 || rc=$?
      module_pid=
      echo "The simulated module ended (exit $rc) before it was ready; its options: scripts/run.sh --help" >&2
    else
      echo "The simulated module did not start within 5 s." >&2
    fi
    exit 1
  fi
  # Only the ready line goes to standard output; the module's log of every
  # line goes to standard error, i.e. this terminal.
  cat "$tmp/module.out"
fi

if [ "$station" = 1 ]; then
  "$build/app/project1-station"
  exit
fi
if [ "$smoke" = 0 ]; then
  "$build/app/Project1"
  exit
fi

# The window (title Form1) of this process, mapped on the screen.
window_shown() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Form1\":" { print $1 }'); do
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q " = $app_pid\$" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && return 0
  done
  return 1
}

"$build/app/Project1" &
app_pid=$!
deadline=$((SECONDS + ${SMOKE_TIMEOUT:-60}))
until window_shown; do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid" && rc=0 || rc=$?
    app_pid=
    echo "Smoke test failed: Project1 ended (exit $rc) before its window was shown." >&2
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    echo "Smoke test failed: no window within ${SMOKE_TIMEOUT:-60} s." >&2
    exit 1
  fi
  sleep 0.2
done
echo "Smoke test passed: the window is shown on display $DISPLAY; ending the program and the module."
