#!/usr/bin/env bash
# The Windows program: builds it with mingw-w64 for x86_64 and i686, both
# statically linked, and runs the x86_64 tests under Wine against
# pseudo-terminals on a virtual X screen. Exits non-zero on any failure.
#
#   scripts/windows.sh                    build both, test x86_64
#   scripts/windows.sh --build-only       build both, run nothing
#   scripts/windows.sh --packages         build both, install the MSIs under Wine, no tests
#   SCREENSHOT_DIR=docs scripts/windows.sh   also saves window-wine.png there, and
#                                         the window tests' screenshots
#                                         (needs x11-apps and imagemagick)
#   WINE_TEST_FILTER='WindowTest.*' scripts/windows.sh   only the tests named
#
# Every run also makes the downloads in build-win-packages/: for each
# architecture a zip and an MSI installer (scripts/lib/windows-package.sh),
# built twice and compared, and read back with msiinfo; the runs with Wine
# install each MSI, start the installed programs and remove them again.
#
# Wine never sees a real serial port: mountmgr.sys is disabled, so Wine makes
# no com links of its own; every Wine process runs in a private mount
# namespace in which each /dev/ttyS* is /dev/null; the only com links are
# made by winrig, to /dev/pts/N; the prefix's links are checked before and
# after the tests. See docs/windows.md.
set -euo pipefail
# What is shipped is compiled for real: an object from a compiler cache may
# have been compiled in another tree, and carry its paths into the download.
export CCACHE_DISABLE=1
case "${1:-}" in -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
. scripts/lib/xvfb.sh
. scripts/lib/windows-package.sh
root=$PWD

native=${BUILD_DIR:-build}
win_build=${WIN_BUILD_DIR:-build-win}
packages=${WIN_PACKAGE_DIR:-build-win-packages}
case $native in /*) ;; *) native=$root/$native ;; esac
case $win_build in /*) ;; *) win_build=$root/$win_build ;; esac
case $packages in /*) ;; *) packages=$root/$packages ;; esac
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# The tests under Wine take about a minute; this only stops a hung one.
test_timeout=${WINE_TEST_TIMEOUT:-300}

say() { printf 'windows.sh: %s\n' "$*" >&2; }

# --- the part that runs inside the private mount namespace -------------------

inside_namespace() {
  local work=$1
  local x64=$2
  export WINEPREFIX=$work/prefix
  export WINEARCH=win64
  export WINEDEBUG=-all
  # mountmgr.sys would link com1 to /dev/ttyS0 and so on at every start of the
  # server; the others would fetch or install things nobody needs here.
  export WINEDLLOVERRIDES="mountmgr.sys=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"

  # Each /dev/ttyS* becomes /dev/null for everything started from here on.
  local tty
  for tty in /dev/ttyS*; do
    [ -e "$tty" ] || continue
    mount --bind /dev/null "$tty"
    if [ "$(stat -L -c '%t:%T' "$tty")" != "$(stat -L -c '%t:%T' /dev/null)" ]; then
      say "$tty is not covered by /dev/null; stopping before Wine starts"
      return 1
    fi
  done

  xvfb_pid= server_pid= rig_pid= net_pid= netsim_pid=
  local status=0
  cleanup_inside() {
    if [ -n "$rig_pid" ]; then kill -TERM "$rig_pid" 2>/dev/null || true; wait "$rig_pid" 2>/dev/null || true; fi
    stop_net_rig
    if [ -n "$server_pid" ]; then
      "$wineserver" -k 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  }
  trap cleanup_inside EXIT

  # A virtual screen of our own.
  start_xvfb "$work" 1024x768x24 || return 1

  # The server of our prefix, persistent for the whole run. When a
  # pseudo-terminal's far side closes it writes a great deal to standard
  # error; that goes to a file.
  mkdir -p "$WINEPREFIX"
  "$wineserver" -f -p 2>"$work/wineserver.log" &
  server_pid=$!

  say "creating the Wine prefix"
  if ! timeout 180 "$wine" wineboot --init >"$work/wineboot.log" 2>&1; then
    say "wineboot failed"; tail -n 20 "$work/wineboot.log" >&2; return 1
  fi
  # Wine draws the window's frame and caption itself: there is no window manager.
  timeout 60 "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$work/wineboot.log" 2>&1
  # Every Windows has Microsoft Sans Serif, the window's face; Wine has none.
  # Liberation Sans has Arial's metrics, close to it at 8 points.
  timeout 60 "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft Sans Serif' /d 'Liberation Sans' /f >>"$work/wineboot.log" 2>&1

  check_links "before the tests" "" || return 1
  if [ "${PROJECT1_PACKAGES_ONLY:-0}" = 1 ]; then
    windows_try_packages "$packages" "$wine"
    return
  fi

  "$native/tests/windows/winrig" --dosdevices "$WINEPREFIX/dosdevices" --port-file "$work/rig.port" \
    2>"$work/winrig.log" &
  rig_pid=$!
  for i in $(seq 100); do
    [ -s "$work/rig.port" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/rig.port" ]; then
    say "winrig did not start"; cat "$work/winrig.log" >&2; return 1
  fi
  export PROJECT1_RIG_PORT=$(head -n1 "$work/rig.port")
  start_net_rig "$work" || return 1

  local program
  for program in win_serial_test win_userdata_test win_window_test win_cli_test win_net_test; do
    say "running $program under Wine"
    if ! timeout "$test_timeout" "$wine" "$x64/tests/windows/$program.exe" ${WINE_TEST_FILTER:+--gtest_filter="$WINE_TEST_FILTER"} 2>&1 | tee "$work/$program.out"; then
      status=1
    fi
    if ! grep -q '^\[  PASSED  \]' "$work/$program.out" || grep -q '^\[  FAILED  \]' "$work/$program.out"; then
      status=1
    fi
  done

  check_links "while winrig still runs" "rig" || status=1

  if [ -n "${SCREENSHOT_DIR:-}" ]; then
    screenshot "$x64/app/win32/Project1.exe" "$SCREENSHOT_DIR/window-wine.png" "$work" || status=1
    # The tests' own (win_window_test saves BMPs): the window during Get Data, the long result.
    local bmp
    for bmp in "$SCREENSHOT_DIR"/*.bmp; do
      [ -e "$bmp" ] || continue
      convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp" && say "saved ${bmp%.bmp}.png"
    done
  fi

  kill -TERM "$rig_pid"
  wait "$rig_pid" || { say "winrig ended badly"; status=1; }
  rig_pid=
  check_links "after the tests" "" || status=1
  windows_try_packages "$packages" "$wine" || status=1
  return $status
}

# The network port's server for win_net_test: the real ser2net on the
# loopback, in front of the simulated module on a pseudo-terminal; exports
# PROJECT1_NET_URL. Without ser2net the test skips and says why.
start_net_rig() {
  local work=$1 pts= port i try ser2net
  ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
  if [ ! -x "$ser2net" ]; then
    say "no ser2net: win_net_test will skip (scripts/deps.sh ser2net installs it)"
    return 0
  fi
  "$native/tools/simmodule" >"$work/netsim.log" 2>&1 &
  netsim_pid=$!
  for i in $(seq 50); do
    pts=$(grep -o '/dev/pts/[0-9]*' "$work/netsim.log" | head -n1) && [ -n "$pts" ] && break
    sleep 0.1
  done
  [ -n "$pts" ] || { say "the simulated module for ser2net did not start"; cat "$work/netsim.log" >&2; return 1; }
  for try in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 20000 ))
    printf 'connection: &con0\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    max-connections: 1\n' \
      "$port" "$pts" >"$work/ser2net.yaml"
    "$ser2net" -n -d -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
    net_pid=$!
    for i in $(seq 50); do
      if grep -q "$(printf ' 0100007F:%04X .* 0A ' "$port")" /proc/net/tcp; then
        export PROJECT1_NET_URL="rfc2217://127.0.0.1:$port"
        say "ser2net on $PROJECT1_NET_URL in front of $pts"
        return 0
      fi
      sleep 0.1
    done
    kill -TERM "$net_pid" 2>/dev/null || true; wait "$net_pid" 2>/dev/null || true; net_pid=
  done
  say "ser2net did not start listening"; cat "$work/ser2net.log" >&2
  return 1
}

stop_net_rig() {
  if [ -n "${net_pid:-}" ]; then kill -TERM "$net_pid" 2>/dev/null || true; wait "$net_pid" 2>/dev/null || true; net_pid=; fi
  if [ -n "${netsim_pid:-}" ]; then kill -TERM "$netsim_pid" 2>/dev/null || true; wait "$netsim_pid" 2>/dev/null || true; netsim_pid=; fi
}

# Every link in the prefix's dosdevices: c: and z: as Wine made them, and
# com<N> only to pseudo-terminals (or winrig's files) and only while winrig
# runs. Nothing may lead to a /dev/ttyS* port.
check_links() {
  local when=$1 rig=$2 link target bad=0
  for link in "$WINEPREFIX"/dosdevices/*; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case "$(basename "$link")" in
      c:) [ "$target" = ../drive_c ] || bad=1 ;;
      z:) [ "$target" = / ] || bad=1 ;;
      com*)
        if [ -z "$rig" ]; then
          bad=1
        else
          case "$target" in /dev/pts/[0-9]* | /tmp/winrig-*) ;; *) bad=1 ;; esac
        fi
        ;;
      *) bad=1 ;;
    esac
    case "$target" in *ttyS*) bad=1 ;; esac
  done
  if [ $bad -ne 0 ]; then
    say "unexpected links in dosdevices $when:"
    ls -l "$WINEPREFIX/dosdevices" >&2
    return 1
  fi
  say "dosdevices $when: $(cd "$WINEPREFIX/dosdevices" && for l in *; do printf '%s->%s ' "$l" "$(readlink "$l")"; done)"
}

# The real program's window on the virtual screen, cut out of it.
screenshot() {
  local program=$1 out=$2 work=$3
  case $out in /*) ;; *) out=$root/$out ;; esac
  if ! command -v xwd >/dev/null || ! command -v convert >/dev/null; then
    say "no screenshot: it needs xwd (x11-apps) and convert (imagemagick)"
    return 1
  fi
  "$wine" "$program" &
  local pid=$! i mean=0
  # The window's outer rectangle, where the program puts it; the screen is
  # black until it is drawn.
  for i in $(seq 60); do
    sleep 0.5
    xwd -root -silent >"$work/screen.xwd"
    convert "xwd:$work/screen.xwd" -crop 208x186+192+107 +repage "$work/window.png"
    mean=$(convert "$work/window.png" -format '%[fx:int(100*mean)]' info:)
    [ "$mean" -gt 50 ] && break
  done
  sleep 1 # let the last control finish drawing
  xwd -root -silent >"$work/screen.xwd"
  convert "xwd:$work/screen.xwd" -crop 208x186+192+107 +repage "$out"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$mean" -le 50 ]; then
    say "the window did not appear on the screen"
    return 1
  fi
  say "saved $out"
}

# The program's own resources, linked in by windres: an icon group (type 14),
# the version (16) with its names, and the manifest (24) asking for the
# common controls 6 and per-monitor DPI awareness.
check_resources() {
  local exe=$1 arch=$2 types want rsrc
  types=" $("$arch-w64-mingw32-objdump" -p "$exe" | sed -n 's/^[0-9a-f]\{3\}   Entry: ID: 0x0000\([0-9a-f]\{2\}\),.*/\1/p' | tr '\n' ' ')"
  for want in 0e 10 18; do
    case "$types" in *" $want "*) ;; *) say "$exe has no resource of type 0x$want (types:$types)"; return 1 ;; esac
  done
  rsrc=$(mktemp)
  "$arch-w64-mingw32-objcopy" -O binary --only-section=.rsrc "$exe" "$rsrc"
  for want in Microsoft.Windows.Common-Controls PerMonitorV2; do
    grep -q "$want" "$rsrc" || { say "$exe: the manifest lacks $want"; rm -f "$rsrc"; return 1; }
  done
  for want in ProductName FileDescription ProductVersion; do
    "$arch-w64-mingw32-strings" -el "$rsrc" | grep -qx "$want" || { say "$exe: the version lacks $want"; rm -f "$rsrc"; return 1; }
  done
  rm -f "$rsrc"
  say "$arch: Project1.exe has its icon, version and manifest (resource types:$types)"
}

if [ "${1:-}" = "--inside-namespace" ]; then
  shift
  inside_namespace "$@"
  exit $?
fi

# --- packages and builds -------------------------------------------------------

build_only=0
[ "${1:-}" = "--build-only" ] && build_only=1
export PROJECT1_PACKAGES_ONLY=0
[ "${1:-}" = "--packages" ] && PROJECT1_PACKAGES_ONLY=1

# From Debian: the cross compilers and GoogleTest's sources; for the tests
# also the Linux build's packages (winrig is built there), Xvfb and wine64
# alone (never the i386 architecture).
cross=(cmake g++-mingw-w64-x86-64 g++-mingw-w64-i686 googletest zip unzip wixl msitools faketime)
if [ $build_only = 1 ]; then
  scripts/deps.sh --only "${cross[@]}"
else
  scripts/deps.sh "${cross[@]}" wine64 fonts-liberation2 x11-utils
fi

sqlite=$(scripts/lib/sqlite-source.sh "$root/build-win-sqlite") # SQLite from Debian's source, for run and report
start=$(date +%s)
for arch in x86_64 i686; do
  dir=$win_build-$arch
  say "building the Windows program for $arch in $dir"
  cmake -S . -B "$dir" --toolchain "cmake/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release -DPROJECT1_SQLITE_AMALGAMATION="$sqlite" >/dev/null
  log=$dir/build.log
  cmake --build "$dir" -j"$(nproc)" >"$log" 2>&1 || { tail -n 40 "$log" >&2; say "build for $arch failed"; exit 1; }
  grep -E 'warning|error' "$log" >&2 || true
  # Statically linked: nothing but Windows' own DLLs, and the right machine.
  for exe in "$dir"/app/win32/Project1.exe "$dir"/cli/project1-cli.exe "$dir"/tests/windows/*.exe; do
    format=$("$arch-w64-mingw32-objdump" -f "$exe" | sed -n 's/.*file format //p')
    case "$arch:$format" in x86_64:pei-x86-64 | i686:pei-i386) ;; *) say "$exe: $format"; exit 1 ;; esac
    dlls=$("$arch-w64-mingw32-objdump" -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    for dll in $dlls; do
      case "$dll" in kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | setupapi.dll) ;;
        *) say "$exe needs $dll, which Windows does not have"; exit 1 ;; esac
    done
  done
  check_resources "$dir/app/win32/Project1.exe" "$arch" || exit 1
  windows_check_cli_resources "$dir/cli/project1-cli.exe" "$arch" || exit 1
  say "$arch: $(du -k "$dir/app/win32/Project1.exe" | cut -f1) KiB Project1.exe, needs only: $dlls"
done
say "Windows builds took $(( $(date +%s) - start )) s"
windows_make_packages "$win_build" "$packages" || { say "the Windows downloads failed"; exit 1; }
[ $build_only = 1 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  say "the Wine tests need root for their private mount namespace (unshare -m, mount --bind)"
  exit 1
fi

if [ $PROJECT1_PACKAGES_ONLY = 0 ]; then
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$native" -j"$(nproc)" --target winrig simmodule-bin >/dev/null
fi

work=$(mktemp -d /tmp/project1-wine.XXXXXX)
keep_work() { say "logs are in $work"; }
start=$(date +%s)
status=0
unshare --mount --propagation private "$0" --inside-namespace "$work" "$win_build-x86_64" || status=$?
say "Wine tests took $(( $(date +%s) - start )) s"

# One closing line over the test programs.
passed=0 failed=0 skipped=0
for out in "$work"/win_*_test.out; do
  [ -e "$out" ] || continue
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -n1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -n1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -n1)
  passed=$(( passed + ${p:-0} ))
  failed=$(( failed + ${f:-0} ))
  skipped=$(( skipped + ${s:-0} ))
done
if [ $status -eq 0 ] && [ $passed -eq 0 ] && [ -z "${WINE_TEST_FILTER:-}" ] && [ $PROJECT1_PACKAGES_ONLY = 0 ]; then
  say "no test ran"
  status=1
fi
if [ $status -ne 0 ] && [ $failed -eq 0 ]; then
  failed=1 # a program that crashed or hung counts as one failure at least
fi
if [ $status -ne 0 ]; then
  keep_work
  for log in wineserver winrig; do
    say "last lines of $log.log:"; tail -n 5 "$work/$log.log" >&2 || true
  done
else
  rm -rf "$work"
fi
echo "windows: $passed passed, $failed failed, $skipped skipped"
exit $status
