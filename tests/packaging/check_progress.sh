#!/usr/bin/env bash
# scripts/lib/progress.sh, as run.sh and test.sh build with it: the first
# build says it takes minutes, a later one does not; on a terminal the
# percentage lines become one line updated in place while errors stay in
# full; elsewhere every line passes as it came; the build's exit status is
# kept, also under set -e and pipefail.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
. "$source_dir/scripts/lib/progress.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-progress.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A build that prints as make does, then fails or succeeds.
fake_build() { # exit-status
  echo "[  2%] Building CXX object serial/CMakeFiles/serial.dir/comport.cpp.o"
  echo "Consolidate compiler generated dependencies of target serial"
  echo "[ 45%] Building CXX object app/qt/CMakeFiles/app.dir/Unit1.cpp.o"
  echo "app/qt/Unit1.cpp:12:5: error: 'x' was not declared in this scope" >&2
  echo "[100%] Built target Project1"
  return "$1"
}

run() { # tty status -> output in $tmp/out, exit status in $rc
  (set -euo pipefail; PROGRESS_TTY=$1 build_with_progress "$tmp/build" fake_build "$2") >"$tmp/out" 2>&1
  rc=$?
}

mkdir "$tmp/build"
run 0 2
[ "$rc" = 2 ] && pass "a failed build's exit status is kept" || fail "exit status $rc, not 2"
grep -q "takes some minutes" "$tmp/out" && pass "the first build says it takes minutes" || fail "no first-build notice: $(cat "$tmp/out")"
grep -q "^\[ 45%\] Building CXX" "$tmp/out" && ! grep -q $'\r' "$tmp/out" \
  && pass "not on a terminal: plain lines" || fail "not on a terminal: $(cat -A "$tmp/out")"
grep -q "error: 'x' was not declared" "$tmp/out" && pass "the error is shown" || fail "error lost (plain)"

run 1 2
[ "$rc" = 2 ] && pass "on a terminal, the exit status is kept" || fail "terminal: exit status $rc, not 2"
grep -q $'\r\033\[K'"Building: 45%  Building CXX object app" "$tmp/out" \
  && pass "on a terminal: one line updated in place" || fail "no in-place line: $(cat -A "$tmp/out")"
grep -q "^\[ 45%\]" "$tmp/out" && fail "terminal: make's lines were passed on as well"
grep -q "Consolidate" "$tmp/out" && fail "terminal: make's bookkeeping shown"
grep -q "error: 'x' was not declared in this scope$" "$tmp/out" && pass "on a terminal, the error is shown in full" \
  || fail "terminal: error lost: $(cat -A "$tmp/out")"

run 1 0
[ "$rc" = 0 ] || fail "a good build gave $rc"
run 0 0
[ "$rc" = 0 ] || fail "a good build gave $rc"
grep -q "takes some minutes" "$tmp/out" && fail "the notice came again after a successful build" \
  || pass "no notice once a build succeeded"

finish
