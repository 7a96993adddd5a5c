#!/usr/bin/env bash
# Runs a realistic session of the program's code under valgrind memcheck:
# the line protocol and the Set Data / Get Data operations against the
# simulated module (userdata_test), the port layer on pseudo-terminals
# (serial_test), faults of the line and the module through the operations the
# window runs (app_faults_test), and the window itself clicked through Open,
# Set Data and Get Data on Qt's offscreen platform (app_clicks_test).
# Any memcheck error or definite leak, or a failing test, fails the script.
#
#   VALGRIND_BUILD_DIR=build-valgrind   where to build (kept between runs)
#   scripts/valgrind.sh --gen-suppressions=all   extra arguments go to valgrind
#
# Its own build dir, not build/: build/ is what scripts/test.sh and the
# developers' own builds use, and two builds running in one dir at once spoil
# each other. RelWithDebInfo as there, so the code checked is the code that
# ships, with lines in the reports.
#
# Errors inside third-party libraries (Qt, fontconfig, glib) go into
# tests/sanitizers/valgrind.supp, each entry with its reason; nothing from the
# project's own code is ever suppressed there.
set -euo pipefail
case "${1:-}" in -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)
started=$SECONDS

scripts/deps.sh valgrind

build=${VALGRIND_BUILD_DIR:-build-valgrind}
case $build in /*) ;; *) build=$root/$build ;; esac
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# A build dir configured with another generator keeps it.
[ -f "$build/CMakeCache.txt" ] && generator=()

cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target userdata_test serial_test app_faults_test app_clicks_test
built=$SECONDS

logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs/home" "$logs/runtime"
chmod 700 "$logs/runtime"

# Forked children are followed (no --child-silent-after-fork): the Permissions
# death test in app_faults_test opens the port from a child that gave up root.
# A child's log (own file, %p) also counts the errors its parent had before
# the fork, so the main count is reported apart from the children's.
valgrind=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
  --errors-for-leak-kinds=definite --track-origins=yes --num-callers=30
  --suppressions="$root/tests/sanitizers/valgrind.supp" "$@")

# No test is left out for valgrind's slowdown: measured on this 2-core
# machine, every time limit in these four programs held with room to spare
# (serial_test's AThousandOpensHoldOneDescriptor takes about 0.15 s under
# valgrind, its 1 s read/write time-out checks 1.0 s each), so each gtest
# filter below is "*". Should one fail only on timing under valgrind, exclude
# it here as "*-Suite.Name" and say why.
#        name             program                       gtest filter   environment
session=("userdata_test   tests/userdata/userdata_test  *              -"
         "serial_test     tests/serial/serial_test      *              -"
         "app_faults_test tests/app/app_faults_test     *              -"
         "app_clicks_test tests/app/app_clicks_test     *              offscreen")

shopt -s nullglob
passed=0
failed=0
results=()
for entry in "${session[@]}"; do
  read -r name program filter envkind <<<"$entry"
  env=()
  if [ "$envkind" = offscreen ]; then
    # As CTest runs the window tests: headless, away from the real home.
    env=(QT_QPA_PLATFORM=offscreen HOME="$logs/home" XDG_RUNTIME_DIR="$logs/runtime")
  fi
  echo "== $name (gtest filter '$filter')"
  t0=$SECONDS
  status=0
  # valgrind keeps the program's process id: the main log is $name.$pid.log,
  # any other one is a forked child's.
  env "${env[@]}" "${valgrind[@]}" --log-file="$logs/$name.%p.log" \
    "$build/$program" --gtest_filter="$filter" </dev/null >"$logs/$name.out" 2>&1 &
  pid=$!
  wait $pid || status=$?
  took=$((SECONDS - t0))

  gtest=$(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$name.out" | head -n 2 | tr '\n' ' ' || true)
  main=$logs/$name.$pid.log
  errors=$(sed -nE 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/p' "$main" 2>/dev/null | tail -n 1)
  errors=${errors:-?}
  children=0
  children_with_errors=0
  for log in "$logs/$name".*.log; do
    [ "$log" = "$main" ] && continue
    children=$((children + 1))
    if grep -qE 'ERROR SUMMARY: [1-9]' "$log"; then
      children_with_errors=$((children_with_errors + 1))
    fi
  done
  line="$name: ${took}s, exit $status, memcheck errors $errors"
  [ $children -eq 0 ] || line+=" (forked children: $children, $children_with_errors with errors)"
  line+=", gtest ${gtest:-no result line}"
  echo "   $line"
  if [ $status -ne 0 ] || [ "$errors" != 0 ] || [ $children_with_errors -ne 0 ]; then
    failed=$((failed + 1))
    results+=("FAILED $line")
    grep -E '^\[  FAILED  \]|: Failure$' "$logs/$name.out" >&2 || true
    for log in "$logs/$name".*.log; do
      grep -qE 'ERROR SUMMARY: [1-9]' "$log" || continue
      echo "---- $log" >&2
      cat "$log" >&2
    done
  else
    passed=$((passed + 1))
    results+=("ok     $line")
  fi
done

echo "== results (logs in $logs; build $((built - started))s, session $((SECONDS - built))s, total $((SECONDS - started))s)"
printf '%s\n' "${results[@]}"
echo "valgrind: $passed passed, $failed failed"
[ $failed -eq 0 ]
