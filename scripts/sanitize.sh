#!/usr/bin/env bash
# Builds the whole project and every test with GCC, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs all tests with CTest. Any sanitizer
# report (memory error, leak, undefined behaviour) fails the script, also one
# from a child process whose output a test does not show (the simulated module
# program run by simmodule_test).
#
#   ASAN_BUILD_DIR=build-asan   where to build (kept between runs)
#   CTEST_PARALLEL_LEVEL=N      tests at once (default: cores + 1, as the test command)
#   scripts/sanitize.sh -R app  extra arguments go to ctest
#
# Leak reports from third-party libraries (Qt, fontconfig, glib) are
# suppressed in tests/sanitizers/lsan.supp, each entry with its reason;
# nothing from the project's own code is ever suppressed.
set -euo pipefail
case "${1:-}" in -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)

# GCC's libasan8 and libubsan1 come with g++ (build-essential).
scripts/deps.sh

build=${ASAN_BUILD_DIR:-build-asan}
case $build in /*) ;; *) build=$root/$build ;; esac

sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# A build dir configured with another generator keeps it.
[ -f "$build/CMakeCache.txt" ] && generator=()

# Debug: no optimisation that could fold undefined behaviour away, and exact
# lines in the reports. The tests wait mostly on the line's time-outs, so the
# slower code does not matter.
cmake -S . -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DPROJECT1_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every AddressSanitizer and LeakSanitizer report goes to a file of its own,
# <logs>/asan.<pid>, so that none is lost in a pipe a test reads (the
# simulated module's stderr), and all of them are shown together at the end.
# GCC's libubsan ignores log_path when it runs beside libasan, so UBSan
# reports stay on stderr: they are looked for in CTest's full log, and a
# child's report also shows as its exit code 1, which the tests check.
logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
testlog=$build/Testing/Temporary/LastTest.log
rm -f "$testlog"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"

status=0
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(( $(nproc) + 1 ))}
ctest --test-dir "$build" --output-on-failure "$@" || status=$?

# A file without an ERROR line holds only a warning of the runtime: shown,
# but not a finding.
shopt -s nullglob
reports=("$logs"/*)
shopt -u nullglob
for r in "${reports[@]}"; do
  echo "---- $r" >&2
  cat "$r" >&2
  if grep -q 'ERROR: ' "$r"; then
    [ $status -ne 0 ] || status=1
  fi
done
if [ -f "$testlog" ] && grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$testlog"; then
  echo "== sanitizer reports in the test output ($testlog)" >&2
  grep -nE -A12 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$testlog" >&2
  [ $status -ne 0 ] || status=1
fi
if [ $status -ne 0 ]; then
  echo "sanitize.sh: FAILED (ctest exit or sanitizer report above)" >&2
else
  echo "sanitize.sh: no sanitizer findings"
fi
exit $status
