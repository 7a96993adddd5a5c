#!/usr/bin/env bash
# Builds the program in Release and makes the Debian package; prints the
# path of the .deb as the last line of standard output (build logs go to
# standard error).
#
#   scripts/package.sh            build-pkg/ (or PKG_BUILD_DIR) -> .deb path
#   scripts/package.sh --check    also show dpkg-deb -I / -c and ask apt to
#                                 simulate installing it (nothing is installed)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown option: $1 (try --help)" >&2; exit 2 ;;
esac

# dpkg-dev brings dpkg-shlibdeps, which CPack runs to find the Depends.
scripts/deps.sh dpkg-dev >&2

build=${PKG_BUILD_DIR:-build-pkg}
# A package build needs neither the tests nor the benchmarks.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DPROJECT1_BENCH=OFF >&2
cmake --build "$build" -j"$(nproc)" >&2

out=$build/packages
rm -f "$out"/*.deb
(cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$PWD/packages") >&2
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one .deb in $out" >&2
  exit 1
fi
deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")

if [ "$check" -eq 1 ]; then
  {
    echo "== dpkg-deb -I $deb"
    dpkg-deb -I "$deb"
    echo "== dpkg-deb -c $deb"
    dpkg-deb -c "$deb"
    echo "== apt-get install --simulate $deb"
    apt-get install --simulate "$deb"
  } >&2
fi

echo "$deb"
