#!/usr/bin/env bash
# Takes the bench window's pictures for docs/ on a virtual screen (Xvfb): the
# real project1-station, started with its desktop entry's command, against
# three simulated modules (two that take their value, one that reads back
# empty and so fails), at 1x and 2x (QT_SCALE_FACTOR):
#   docs/station-setup-1x.png  docs/station-setup-2x.png   the set-up screen
#   docs/station-run-1x.png    docs/station-run-2x.png     a run: PASS and FAIL
#                                                          tiles, the counters
#                                                          and the records table
#
#   scripts/station-screenshots.sh [OUT_DIR]    default: docs
#   BUILD_DIR=build                             where project1-station and
#                                               tools/simmodule were built
#
# Needs xvfb, x11-apps (xwd) and netpbm (xwdtopnm, pnmtopng). Look at each
# picture before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;; esac
out=${1:-docs}
build=${BUILD_DIR:-build}
for tool in Xvfb xwd xwdtopnm pnmtopng; do
  command -v "$tool" >/dev/null || { echo "missing $tool (xvfb, x11-apps, netpbm)" >&2; exit 1; }
done
[ -x "$build/app/project1-station" ] || { echo "no $build/app/project1-station: build it first" >&2; exit 1; }

# A short folder: the port names shown are the links in it.
tmp=$(mktemp -d /tmp/bench.XXXX)
pids=()
xvfb_pid=
cleanup() {
  local pid
  for pid in "${pids[@]}" $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
. scripts/lib/xvfb.sh

# The command of the desktop entry, found on PATH as an installed one would be.
command=$(sed -n 's/^Exec=//p' packaging/io.github.project1.Station.desktop)
export PATH="$PWD/$build/app:$PATH"
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# Starts a module linked into the per-user folder, which the port list shows,
# and adds the link to ports.
module() { # NAME [OPTION...]
  local name=$1; shift
  "$build/tools/simmodule" "$@" >"$tmp/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do
    if grep -q ready "$tmp/$name.out"; then
      ports+=("$(sed -n 's/.*(type \(.*\) into .*/\1/p' "$tmp/$name.out")")
      return 0
    fi
    sleep 0.1
  done
  echo "simulated module $name did not start" >&2; exit 1
}

# Grabs the window titled "Project1 bench" once it is on screen.
shoot() { # FILE
  for _ in $(seq 100); do
    xwd -silent -name "Project1 bench" >"$tmp/shot.xwd" 2>/dev/null && break
    sleep 0.1
  done
  xwdtopnm "$tmp/shot.xwd" 2>/dev/null | pnmtopng >"$1"
  echo "$1"
}

for scale in 1 2; do
  start_xvfb "$tmp" "$((1400 * scale))x$((1000 * scale))x24"
  export QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale
  rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  ports=()
  module bench1; module bench2; module bench3 --reply '#UD,NOTSET\r\n'
  args=("${ports[@]}" --serial 'MOD-{n:06}' --first 120 --station bench-1 --operator ann)

  # The set-up as the options fill it in.
  $command "${args[@]}" &
  app=$!; pids+=($app)
  sleep 2
  shoot "$out/station-setup-${scale}x.png"
  kill "$app"; wait "$app" || true

  # A run: each good module passes and waits to be taken away; the third fails.
  $command "${args[@]}" --start &
  app=$!; pids+=($app)
  sleep 6
  shoot "$out/station-run-${scale}x.png"
  kill "$app"; wait "$app" || true
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
done
