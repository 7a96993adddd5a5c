#!/usr/bin/env bash
# Builds the program in Release, with Debian's hardening flags, and makes the
# Debian package; prints the path of the .deb as the last line of standard
# output (build logs go to standard error). Every time stamp in the package
# is the last commit's (SOURCE_DATE_EPOCH), so the same commit gives the same
# bytes.
#
#   scripts/package.sh                build-pkg/ (or PKG_BUILD_DIR) -> .deb path
#   scripts/package.sh --check        also show dpkg-deb -I / -c, run lintian
#                                     (any error or warning fails) and ask apt to
#                                     simulate installing it (nothing is installed)
#   scripts/package.sh --twice        also build it again from scratch in
#                                     build-pkg-again/ and compare the bytes
#   scripts/package.sh --try-install  also install it into a clean Debian 12 root
#                                     (mmdebstrap minbase from this machine's apt
#                                     sources; needs root and the network), start
#                                     the program there under Xvfb as an ordinary
#                                     user, and remove it again
#   scripts/package.sh --help         this help
#
# Installing it here: sudo apt install ./build-pkg/packages/project1_<version>_amd64.deb
set -euo pipefail
# What is shipped is compiled for real: an object from a compiler cache may
# have been compiled in another tree, and carry its paths into the download.
export CCACHE_DISABLE=1
cd "$(dirname "$0")/.."
root=$(pwd)

check=0 twice=0 try_install=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    --twice) twice=1 ;;
    --try-install) try_install=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option: $arg (try --help)" >&2; exit 2 ;;
  esac
done

# dpkg-dev brings dpkg-shlibdeps, which CPack runs to find the Depends, and
# dpkg-buildflags.
extra=(dpkg-dev)
[ "$check" = 1 ] && extra+=(lintian)
[ "$try_install" = 1 ] && extra+=(mmdebstrap)
scripts/deps.sh "${extra[@]}" >&2

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) \
    || SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH

# build_deb FOLDER: configures, builds and packages there; sets deb.
build_deb() {
  local build=$1 out
  # Debian's flags: hardening, and the source folder mapped to "." so that
  # no source path ends up in the programs. The build folder, inside it, is
  # mapped to one fixed name as well (the later option wins): its path is
  # in the debug information, which the build-id covers before stripping.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  local cxxflags ldflags abs_build
  abs_build=$(mkdir -p "$build" && cd "$build" && pwd)
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$abs_build=build"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  # A package build needs neither the tests nor the benchmarks.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DPROJECT1_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >&2
  cmake --build "$build" -j"$(nproc)" >&2

  out=$build/packages
  rm -f "$out"/*.deb
  (cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$PWD/packages") >&2
  local debs=("$out"/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one .deb in $out" >&2
    exit 1
  fi
  deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")
}

build=${PKG_BUILD_DIR:-build-pkg}
start=$SECONDS
build_deb "$build"
echo "== built and packaged in $((SECONDS - start)) s" >&2
first=$deb

if [ "$twice" = 1 ]; then
  again=${build%/}-again
  rm -rf "$again"
  echo "== building again from scratch in $again" >&2
  start=$SECONDS
  build_deb "$again"
  echo "== built and packaged again in $((SECONDS - start)) s" >&2
  if cmp "$first" "$deb" >&2; then
    echo "== the two builds are identical: $(sha256sum "$first" | cut -d' ' -f1)" >&2
  else
    echo "== the two builds differ:" >&2
    command -v diffoscope >/dev/null && diffoscope "$first" "$deb" >&2
    exit 1
  fi
  deb=$first
fi

if [ "$check" -eq 1 ]; then
  {
    echo "== dpkg-deb -I $deb"
    dpkg-deb -I "$deb"
    echo "== dpkg-deb -c $deb"
    dpkg-deb -c "$deb"
    echo "== lintian $deb"
    lintian --fail-on error,warning "$deb" && echo "lintian: nothing to report"
    echo "== apt-get install --simulate $deb"
    apt-get install --simulate "$deb"
  } >&2
fi

if [ "$try_install" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "--try-install needs root (mmdebstrap makes a chroot)" >&2
    exit 1
  fi
  echo "== installing into a clean Debian 12 root" >&2
  start=$SECONDS
  # The clean root lives in a temporary folder and is thrown away (target
  # /dev/null); the hooks run while /dev and /proc are mounted in it.
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  mmdebstrap --variant=minbase --mode=root --include=xvfb,xauth,x11-utils \
    --dpkgopt=force-unsafe-io \
    --customize-hook="copy-in $deb $root/tests/packaging/chroot_inside.sh /tmp" \
    --customize-hook="chroot \"\$1\" sh /tmp/chroot_inside.sh /tmp/$(basename "$deb")" \
    bookworm /dev/null "${sources[@]}" >&2
  echo "== installed, started and removed in a clean Debian 12 root in $((SECONDS - start)) s" >&2
fi

echo "$deb"
