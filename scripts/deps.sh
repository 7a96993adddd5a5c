#!/usr/bin/env bash
# Makes sure the Debian 12 packages the build and the tests need are there.
# As root it installs what is missing; otherwise it names the packages.
# Extra package names may follow; with --only first, just those are checked.
set -euo pipefail

only=0
if [ "${1:-}" = "--only" ]; then
  only=1
  shift
fi
packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core
  desktop-file-utils appstream libxml2-utils dpkg-dev
  strace
)
[ "$only" = 1 ] && packages=()
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "These packages are missing; install them first:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
