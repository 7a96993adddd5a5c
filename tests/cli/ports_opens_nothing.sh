#!/usr/bin/env bash
# `project1-cli ports` under strace: it may read sysfs and list folders, but
# it must not open any device, nor anything under /dev but a folder.
set -uo pipefail
cli=$1
if ! command -v strace >/dev/null; then
  echo "SKIP: strace is not installed (apt-get install strace)" >&2
  exit 77
fi
log=$(mktemp)
# The per-user link folder is the test's own (mktemp -d makes it private),
# never that of a module the user runs meanwhile.
runtime=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
# LeakSanitizer cannot run under ptrace: in a sanitizer build it would abort
# the program here; the other tests check leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
if ! strace -f -qq -e trace=open,openat,openat2,creat -o "$log" "$cli" ports >/dev/null; then
  cat "$log" >&2
  echo "FAIL: project1-cli ports failed" >&2
  exit 1
fi
bad=0
while IFS= read -r line; do
  path=$(sed -n 's/^[0-9]* *[a-z0-9]*([^"]*"\([^"]*\)".*/\1/p' <<<"$line")
  [ -n "$path" ] || continue
  case "$path" in
    /dev | /dev/*)
      case "$line" in *O_DIRECTORY*) ;; *) echo "FAIL: opened $line" >&2; bad=1 ;; esac ;;
  esac
  # Whatever the name, nothing opened may be a character or block device.
  if [ -c "$path" ] || [ -b "$path" ]; then
    echo "FAIL: opened a device: $line" >&2
    bad=1
  fi
done <"$log"
opens=$(grep -c 'open' "$log")
[ $bad -eq 0 ] && echo "ok: $opens opens, none of a device"
exit $bad
