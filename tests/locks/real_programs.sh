#!/usr/bin/env bash
# Port locks against the real programs, both ways, on a socat pseudo-terminal
# pair: minicom holds -> we are refused; we hold -> minicom (as root), picocom
# and Qt's QLockFile are refused; after we close (or die), they open.
# Usage: tests/locks/real_programs.sh HOLDPORT QTLOCK   (tests/locks programs)
# Exit 0 passed, 1 failed, 77 skipped (not root and a program is missing).
set -euo pipefail

case "${1:-}" in
  -h|--help|"")
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    [ -n "${1:-}" ] && exit 0 || exit 2 ;;
esac
holdport=$(realpath "$1")
qtlock=$(realpath "${2:-}")
for program in "$holdport" "$qtlock"; do
  [ -x "$program" ] || { echo "FAIL: $program is not a program"; exit 1; }
done
repo=$(cd "$(dirname "$0")/../.." && pwd)

if ! "$repo/scripts/deps.sh" --only minicom picocom socat tmux; then
  [ "$(id -u)" -ne 0 ] && { echo "SKIP: minicom, picocom, socat or tmux missing"; exit 77; }
  exit 1
fi
locks=/var/lock # compiled into minicom
# A container that never booted may lack the folder systemd makes at boot.
if [ ! -d "$locks" ] && [ "$(id -u)" -eq 0 ]; then
  echo "note: making $(readlink -f "$locks") (1777), as the system does at boot"
  mkdir -p "$(readlink -f "$locks")"
  chmod 1777 "$(readlink -f "$locks")"
fi
if [ ! -d "$locks" ] || [ ! -w "$locks" ]; then echo "FAIL: $locks is not a writable folder"; exit 1; fi
[ "$(id -u)" -eq 0 ] || echo "note: not root, so minicom runs as $(id -un), not as root"

work=$(mktemp -d)
sock="project1-locks-$$"
socat_pid=""
started=() # PIDs of everything started here, stopped by PID at the end
failures=0
start=$SECONDS
step() { echo "--- $* ($((SECONDS - start)) s)"; }
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_for SECONDS COMMAND...: until the command succeeds, at most SECONDS.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
# A zombie counts as gone: here nobody may be reaping it at once.
# (/proc, not ps: procps is not on a minimal Debian.)
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
dead() { ! alive "$1"; }
lock_of() { cat "$locks/LCK..$name" 2>/dev/null || true; }
# Its first line is PID $1 in the common form (ours adds QLockFile's lines).
lock_is() { [ "$(lock_of | head -n 1)" = "$(printf '%10d' "$1")" ]; }
no_lock() { [ ! -e "$locks/LCK..$name" ]; }
# The lock file of a process started here that could not clean up.
drop_lock_of() { lock_is "$1" && rm -f "$locks/LCK..$name"; return 0; }

# stop PID: SIGTERM, then SIGKILL after 10 s; never anything not started here.
stop() {
  alive "$1" || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait_for 10 dead "$1" || { kill -KILL "$1" 2>/dev/null || true; wait_for 5 dead "$1" || true; }
}

cleanup() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do # the last started first
    stop "${started[i]}"
    [ -n "${name:-}" ] && drop_lock_of "${started[i]}"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A detached tmux of our own, its socket in $work; its server is stopped by PID.
export TMUX_TMPDIR="$work"
tmux -L "$sock" new-session -d -s locks -n idle -x 100 -y 30 "exec sleep 600"
started+=("$(tmux -L "$sock" display-message -p -t locks '#{pid}')")
# A program that exits keeps its window and screen: a check that fails can
# then show what it said (minicom's error and exit status).
tmux -L "$sock" set-option -g remain-on-exit on
# in_tmux WINDOW COMMAND...: runs it in a window of that tmux; its PID in $pid.
in_tmux() {
  local window=$1; shift
  tmux -L "$sock" new-window -d -t locks -n "$window" "$@"
  pid=$(tmux -L "$sock" display-message -p -t "locks:$window" '#{pane_pid}')
  started+=("$pid")
}
screen_of() {
  local screen dead
  screen=$(tmux -L "$sock" capture-pane -p -t "locks:$1" 2>/dev/null | grep -v '^[[:space:]]*$' | tr '\n' '|') || true
  dead=$(tmux -L "$sock" display-message -p -t "locks:$1" '#{?pane_dead,exit status #{pane_dead_status},running}' 2>/dev/null) || true
  echo "screen: '${screen:-empty}' (${dead:-no such window})"
}
shows() { screen_of "$1" | grep -q -- "$2"; }

step "a pseudo-terminal pair"
socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
socat_pid=$!
started+=("$socat_pid")
wait_for 10 test -L "$work/b" || { echo "FAIL: socat made no pseudo-terminals"; exit 1; }
port=$(readlink "$work/a")
case "$port" in /dev/pts/*) ;; *) echo "FAIL: $port is not a pseudo-terminal"; exit 1 ;; esac
name="pts_${port#/dev/pts/}"
ln -s "$port" "$work/by-id-link"
echo "port $port, lock file $locks/LCK..$name"
# A file naming a live process that is none of ours is not ours to clear.
if ! no_lock; then
  pid=$(tr -dc 0-9 <"$locks/LCK..$name")
  if [ -n "$pid" ] && alive "$pid"; then echo "FAIL: $port is locked by process $pid"; exit 1; fi
fi

step "minicom holds the port: we are refused"
# Without -o: minicom makes its lock file only when it initialises the line.
in_tmux minicom env TERM=xterm minicom -D "$port" -b 9600; m=$pid
if wait_for 10 lock_is "$m"; then pass "minicom ($m) wrote $locks/LCK..$name"; else fail "minicom wrote no lock file: '$(lock_of)'"; fi
for path in "$port" "$work/by-id-link"; do
  out=$("$holdport" --try "$path") && rc=0 || rc=$?
  if [ "$rc" -eq 3 ] && [[ "$out" == "refused $m "* ]]; then pass "refused through $path, holder $m named"; else fail "through $path: rc $rc, '$out'"; fi
done
stop "$m"
if wait_for 5 no_lock; then pass "minicom removed its lock file on SIGTERM"; else fail "minicom left '$(lock_of)'"; drop_lock_of "$m"; fi

step "picocom holds the port (flock): we are refused"
in_tmux picocom picocom -b 9600 "$port"; p=$pid
wait_for 10 shows picocom "Terminal ready" || fail "picocom did not start: $(screen_of picocom)"
out=$("$holdport" --try "$port") && rc=0 || rc=$?
if [ "$rc" -eq 3 ]; then pass "refused: $out"; else fail "rc $rc, '$out'"; fi
stop "$p"

step "a Qt program holds the port (QLockFile): we are refused"
"$qtlock" "$port" >"$work/qtlock.out" &
q=$!
started+=("$q")
wait_for 10 grep -q "^held $q" "$work/qtlock.out" || fail "qtlock: $(cat "$work/qtlock.out")"
out=$("$holdport" --try "$port") && rc=0 || rc=$?
if [ "$rc" -eq 3 ] && [[ "$out" == "refused $q "* ]]; then pass "refused, holder $q named"; else fail "rc $rc, '$out'"; fi
stop "$q"
wait_for 5 no_lock || fail "QLockFile left '$(lock_of)'"

step "we hold the port: minicom as $(id -un), picocom and QLockFile are refused"
"$holdport" "$port" >"$work/holdport.out" &
h=$!
started+=("$h")
if wait_for 10 grep -q "^held $h" "$work/holdport.out"; then pass "held by $h"; else fail "holdport: $(cat "$work/holdport.out")"; fi
if lock_is "$h"; then pass "our lock file holds '$(lock_of | tr '\n' '|')'"; else fail "our lock file: '$(lock_of)'"; fi
in_tmux minicom2 sh -c "env TERM=xterm minicom -D '$port' -b 9600; echo minicom-exit=\$?; exec sleep 600"
if wait_for 10 shows minicom2 "minicom-exit=1" && shows minicom2 "Device $port is locked"; then
  pass "minicom: $(screen_of minicom2 | grep -m1 locked)"
else
  fail "minicom was not refused: $(screen_of minicom2)"
fi
in_tmux picocom2 sh -c "picocom -b 9600 '$port'; echo picocom-exit=\$?; exec sleep 600"
if wait_for 10 shows picocom2 "picocom-exit=1" && ! shows picocom2 "Terminal ready"; then
  pass "picocom: $(screen_of picocom2 | grep -m1 FATAL)"
else
  fail "picocom was not refused: $(screen_of picocom2)"
fi
out=$("$qtlock" --try "$port") && rc=0 || rc=$?
if [ "$rc" -eq 3 ] && [ "$out" = "refused $h" ]; then pass "QLockFile: $out"; else fail "QLockFile: rc $rc, '$out'"; fi
lock_is "$h" || fail "our lock file changed: '$(lock_of)'"
stop "$h"
if grep -q "^closed" "$work/holdport.out" && no_lock; then pass "closed on SIGTERM, lock file removed"; else fail "after SIGTERM: '$(lock_of)'"; fi

step "after we close, all of them open"
in_tmux minicom3 env TERM=xterm minicom -D "$port" -b 9600; m=$pid
if wait_for 10 lock_is "$m"; then pass "minicom opened"; else fail "minicom did not open: $(screen_of minicom3)"; fi
stop "$m"
wait_for 5 no_lock || drop_lock_of "$m"
in_tmux picocom3 picocom -b 9600 "$port"; p=$pid
if wait_for 10 shows picocom3 "Terminal ready"; then pass "picocom opened"; else fail "picocom did not open: $(screen_of picocom3)"; fi
stop "$p"
out=$("$qtlock" --try "$port") && rc=0 || rc=$?
if [ "$rc" -eq 0 ] && no_lock; then pass "QLockFile took it"; else fail "QLockFile: rc $rc, '$out'"; fi

step "a stale lock file (its process is gone) is replaced"
sh -c 'exit 0' &
gone=$!
wait "$gone"
printf '%10d\n' "$gone" >"$locks/LCK..$name"
out=$("$holdport" --try "$port") && rc=0 || rc=$?
if [ "$rc" -eq 0 ] && no_lock; then pass "we open over it, and remove ours after"; else fail "rc $rc, '$out', '$(lock_of)'"; fi
drop_lock_of "$gone"

# Last: a killed holder leaves its exclusive mode on the line for as long as
# socat keeps the other end of it open (a real port's last close clears it).
step "we die holding the port (SIGKILL): minicom replaces the stale lock file"
"$holdport" "$port" >"$work/holdport2.out" &
h=$!
started+=("$h")
wait_for 10 grep -q "^held $h" "$work/holdport2.out" || fail "holdport: $(cat "$work/holdport2.out")"
kill -KILL "$h" 2>/dev/null || true
wait "$h" 2>/dev/null || true
if lock_is "$h"; then pass "stale lock file of $h left"; else fail "no stale lock file: '$(lock_of)'"; fi
if [ "$(id -u)" -eq 0 ]; then
  in_tmux minicom4 env TERM=xterm minicom -D "$port" -b 9600; m=$pid
  if wait_for 10 lock_is "$m"; then pass "minicom replaced it"; else fail "minicom did not replace it: $(screen_of minicom4)"; fi
  stop "$m"
  wait_for 5 no_lock || drop_lock_of "$m"
else
  # The killed holder could not clear TIOCEXCL, and the line keeps it while
  # socat holds the other end: the kernel refuses every open but root's.
  echo "skip: minicom replacing the stale lock file needs root: the killed holder left the pseudo-terminal exclusive (TIOCEXCL), so a normal user's minicom gets \"Device or resource busy\""
  drop_lock_of "$h"
fi

echo "took $((SECONDS - start)) s"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
