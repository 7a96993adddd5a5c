#!/usr/bin/env bash
# Makes sure the Debian 12 packages a script needs are installed. As root it
# installs what is missing with apt-get, saying what and why; as another user
# it names the missing packages and stops (exit 1).
#
#   scripts/deps.sh [PACKAGE...]          what building and testing need, and PACKAGE...
#   scripts/deps.sh --run [PACKAGE...]    only what building and running the program
#                                         and the simulated module need
#   scripts/deps.sh --only PACKAGE...     only PACKAGE...
#
#   APT_LOCK_TIMEOUT=600   seconds to wait for another apt or dpkg (another
#                          terminal, unattended-upgrades) to let go of its lock
#   DPKG_STATUS=FILE       read installed packages from FILE instead of dpkg's
#                          status (to see what a bare machine would be told)
set -euo pipefail

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

set_name=test
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --run) set_name=run; shift ;;
  --only) set_name=only; shift ;;
  -*) echo "deps.sh: unknown option: $1 (try --help)" >&2; exit 2 ;;
esac

# Why each package is wanted, shown before installing it.
declare -A why=(
  [build-essential]="C++ compiler and make"
  [cmake]="configures and builds the project"
  [qt6-base-dev]="Qt 6 headers and libraries the program is built with"
  [qt6-qpa-plugins]="Qt's X11 platform plugin, to show the window"
  [qt6-wayland]="Qt's Wayland platform plugin, to show the window on Wayland"
  [pkg-config]="finds libraries (SQLite, xcb-damage) when configuring"
  [libsqlite3-dev]="SQLite, the store of project1-cli run's record"
  [libgtest-dev]="GoogleTest, the test framework"
  [libgmock-dev]="GoogleMock, used by the tests"
  [googletest]="GoogleTest sources, for the Windows test build"
  [libbenchmark-dev]="Google Benchmark, so that the benchmarks keep compiling"
  [xvfb]="a virtual X screen for the window and package tests"
  [xauth]="X authority for the virtual screen"
  [fonts-dejavu-core]="a font, so that windows under test draw text"
  [fonts-liberation2]="Arial's metrics, standing in under Wine for the Windows window's Microsoft Sans Serif"
  [desktop-file-utils]="validates the desktop entry"
  [appstream]="validates the AppStream metadata"
  [libxml2-utils]="checks that the icon is well-formed XML"
  [dpkg-dev]="dpkg-shlibdeps, which finds the package's Depends"
  [lintian]="Debian's policy checker, run on the package"
  [strace]="checks that listing the ports opens no device"
  [cmark-gfm]="renders README.md and docs/ as GitHub does, for the docs check"
  [groff-base]="formats the manual pages, for the docs check"
  [x11-utils]="xwininfo and xprop, with which run.sh --smoke (and windows.sh, for the installed program) sees the window shown"
  [x11-apps]="xwd, with which station-screenshots.sh takes the bench window's pictures"
  [netpbm]="xwdtopnm and pnmtopng, which make those pictures PNG files"
  [ser2net]="a serial device server, that the network port tests talk to"
  [weston]="a headless Wayland compositor, to start the packaged program on Wayland"
  [libxcb-damage0-dev]="lets the start-up benchmark see the first paint"
  [jq]="reads the benchmark results"
  [valgrind]="memcheck"
  [clang-14]="libFuzzer's compiler"
  [libclang-rt-14-dev]="libFuzzer's runtime"
  [g++-mingw-w64-x86-64]="cross-compiler for the 64-bit Windows program"
  [g++-mingw-w64-i686]="cross-compiler for the 32-bit Windows program"
  [wine64]="runs the Windows program's tests"
  [zip]="packs the Windows program's zip"
  [unzip]="reads the Windows program's zip back, to check it"
  [wixl]="builds the Windows installer (MSI)"
  [msitools]="msibuild and msiinfo: add the installer's PATH entry and read its tables back"
  [faketime]="stops the clock for wixl, which writes the time into the installer, so two builds are identical"
  [mmdebstrap]="makes the clean Debian 12 root the package is installed into"
  [qemu-system-x86]="the emulated machine the driver tests run in"
  [busybox-static]="the emulated machine's shell and tools"
  [cpio]="packs the emulated machine's initramfs"
  [xz-utils]="unpacks the kernel the emulated machine boots"
  [libpq-dev]="libpq, the PostgreSQL client for a production record shared by several stations"
  [postgresql]="a PostgreSQL server the store tests start for themselves (initdb, pg_ctl)"
  [ccache]="a compiler cache, shared by the builds of one CI run"
  [tcl]="tclsh, with which SQLite's source makes its amalgamation for the Windows build"
)

run_packages=(build-essential cmake pkg-config qt6-base-dev qt6-qpa-plugins libsqlite3-dev libpq-dev)
# On Wayland the window needs Qt's Wayland plugin; without it Qt falls back
# to XWayland, if there is one.
[ -n "${WAYLAND_DISPLAY:-}" ] && run_packages+=(qt6-wayland)
test_packages=(
  build-essential cmake pkg-config libsqlite3-dev
  qt6-base-dev qt6-qpa-plugins qt6-wayland
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core
  desktop-file-utils appstream libxml2-utils dpkg-dev lintian weston
  strace cmark-gfm groff-base ser2net
  libpq-dev postgresql
)
case $set_name in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  only) packages=() ;;
esac
packages+=("$@")

admin=()
if [ -n "${DPKG_STATUS:-}" ]; then
  admin_dir=$(mktemp -d)
  trap 'rm -rf "$admin_dir"' EXIT
  cp "$DPKG_STATUS" "$admin_dir/status"
  admin=(--admindir="$admin_dir")
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query "${admin[@]}" -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing:" >&2
  for p in "${missing[@]}"; do echo "  $p: ${why[$p]:-asked for by the calling script}" >&2; done
  echo "Install them first:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing with apt-get:" >&2
for p in "${missing[@]}"; do echo "  $p: ${why[$p]:-asked for by the calling script}" >&2; done

export DEBIAN_FRONTEND=noninteractive
timeout=${APT_LOCK_TIMEOUT:-600}
# apt-get install waits for dpkg's lock by itself (DPkg::Lock::Timeout);
# apt-get update does not wait for the lock of the package lists, so it is
# retried while another apt holds that.
lock_opts=(-o "DPkg::Lock::Timeout=$timeout")
deadline=$((SECONDS + timeout))
while true; do
  log=$(mktemp)
  if apt-get "${lock_opts[@]}" update 2>&1 | tee "$log" >&2; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    rm -f "$log"
    break
  fi
  if grep -q "Could not get lock" "$log" && [ $SECONDS -lt $deadline ]; then
    rm -f "$log"
    echo "deps.sh: another apt is updating the package lists; waiting..." >&2
    sleep 5
    continue
  fi
  rm -f "$log"
  echo "deps.sh: apt-get update failed" >&2
  exit 1
done
apt-get "${lock_opts[@]}" install -y --no-install-recommends "${missing[@]}" >&2
