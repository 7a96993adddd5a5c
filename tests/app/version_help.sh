#!/usr/bin/env bash
# `Project1 --version`, `--help` and `-h` print their answer and exit 0,
# without a window and so without a display; a failed write is no success.
#
#   version_help.sh PROJECT1 VERSION
set -uo pipefail
program=$1
version=$2
fail=0
for arg in --version --help -h; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$arg" 2>&1)
  rc=$?
  if [ "$rc" != 0 ]; then
    printf '%s\n' "$out"
    echo "FAIL: $arg: exit code $rc, not 0"
    fail=1
    continue
  fi
  case $arg in
    --version) want="Project1 $version"; [ "$out" = "$want" ] || { echo "FAIL: --version printed '$out', not '$want'"; fail=1; } ;;
    *)
      case $out in
        "Usage: Project1 "*"F1 shows the version"*) ;;
        *) printf '%s\n' "$out"; echo "FAIL: $arg did not print the help"; fail=1 ;;
      esac ;;
  esac
done
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version >/dev/full 2>/dev/null; then
  echo "FAIL: --version to a full disk gave exit 0"
  fail=1
fi
[ "$fail" = 0 ] && echo "ok: --version, --help and -h answer without a display"
exit $fail
