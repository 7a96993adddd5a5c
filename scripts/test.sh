#!/usr/bin/env bash
# Builds everything, the benchmarks included (so that they keep compiling),
# and runs every test headless: no display needed, the window tests run on
# Qt's offscreen platform. As root it first installs every Debian package the
# tests need; as another user it names the missing ones.
#
#   scripts/test.sh [CTEST ARGUMENT...]   e.g. scripts/test.sh -R serial
#   scripts/test.sh --help                this help
#
#   BUILD_DIR=build   where to build (kept between runs); scripts/run.sh
#                     builds in build-run/, so both can run at once
#   CTEST_PARALLEL_LEVEL=N   tests at once (default: cores + 1; most of a
#                     test's time is spent waiting for time-outs and peers)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
esac

scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPROJECT1_BENCH=ON >/dev/null
. scripts/lib/progress.sh
build_with_progress "$build" cmake --build "$build" -j"$(nproc)"
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(( $(nproc) + 1 ))}
ctest --test-dir "$build" --output-on-failure "$@"
