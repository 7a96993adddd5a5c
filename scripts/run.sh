#!/usr/bin/env bash
# Builds the program and starts it. Unless --no-module is given, a simulated
# module is started first on a pseudo-terminal, and its device path is
# printed: type that path into "COM port:" and press Open.
set -euo pipefail
cd "$(dirname "$0")/.."

module=1
if [ "${1:-}" = "--no-module" ]; then
  module=0
  shift
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the program needs an X11 (or Wayland) session." >&2
  echo "Start it from a desktop terminal, or try it on a virtual one: xvfb-run scripts/run.sh" >&2
  exit 1
fi

scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target Project1 simmodule-bin

module_pid=
cleanup() {
  if [ -n "$module_pid" ]; then
    kill "$module_pid" 2>/dev/null || true
    wait "$module_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

if [ "$module" = 1 ]; then
  log=$(mktemp)
  "$build/tools/simmodule" "$@" >"$log" &
  module_pid=$!
  for _ in $(seq 50); do
    grep -q "ready" "$log" && break
    sleep 0.1
  done
  if ! grep -q "ready" "$log"; then
    echo "The simulated module did not start." >&2
    exit 1
  fi
  cat "$log"
  rm -f "$log"
fi

"$build/app/Project1"
