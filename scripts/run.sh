#!/usr/bin/env bash
# Builds the program and the simulated module, then starts them: the module
# on a new pseudo-terminal, linked into a folder of your own, whose path it
# prints (type that path into "COM port:", or pick it from the list there, and
# press Open), then the window. Closing the window ends both.
#
#   scripts/run.sh [MODULE OPTION...]   options go to the simulated module,
#                                       e.g. --data hello, --link /tmp/module
#   scripts/run.sh --no-module          the window alone, for a real module
#   scripts/run.sh --help               this help (and the module's, once built)
#
#   RUN_BUILD_DIR=build-run   where to build; not build/, which scripts/test.sh
#                             uses, so that both can run at once
#
# Needs only a C++ compiler, CMake and Qt 6 (the tests and benchmarks are not
# built), and a graphical session. As root it installs what is missing; as
# another user it names the missing Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

build=${RUN_BUILD_DIR:-build-run}
module=1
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
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the program needs an X11 or Wayland session." >&2
  echo "Start it from a terminal on your desktop. On a machine without one," >&2
  echo "xvfb-run scripts/run.sh checks that it builds and starts (a smoke test):" >&2
  echo "the window is then on a virtual screen that nobody can see or click." >&2
  exit 1
fi

scripts/deps.sh --run
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DPROJECT1_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Project1 simmodule-bin

module_pid=
log=
cleanup() {
  if [ -n "$module_pid" ]; then
    kill "$module_pid" 2>/dev/null || true
    wait "$module_pid" 2>/dev/null || true
  fi
  [ -n "$log" ] && rm -f "$log"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$module" = 1 ]; then
  log=$(mktemp)
  "$build/tools/simmodule" "$@" >"$log" &
  module_pid=$!
  for _ in $(seq 50); do
    grep -q "ready" "$log" && break
    kill -0 "$module_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "ready" "$log"; then
    cat "$log"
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
  cat "$log"
fi

"$build/app/Project1"
