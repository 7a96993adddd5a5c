#!/bin/sh
# Run by scripts/package.sh --try-install inside a fresh Debian 12 minbase
# root, as root: installs the package as the README says, starts the program
# under Xvfb as an ordinary user, then removes the package.
#   chroot_inside.sh DEB
set -eu
deb=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

export DEBIAN_FRONTEND=noninteractive
# As "sudo apt install ./project1_<version>_amd64.deb" does on a Debian
# system: with Recommends (mmdebstrap's root leaves them out by default).
apt-get install -y -o APT::Install-Recommends=true "$deb" || fail "apt-get install $deb"
pass "apt-get install $(basename "$deb")"
dpkg-query -W -f='${Status}' qt6-wayland | grep -q "install ok installed" \
  || fail "qt6-wayland (recommended) was not installed"
pass "qt6-wayland came with it"
for f in /usr/share/man/man1/Project1.1.gz /usr/share/man/man1/project1-simmodule.1.gz \
         /usr/share/doc/project1/copyright /usr/share/doc/project1/changelog.gz; do
  [ -f "$f" ] || fail "no $f"
done
pass "manual pages, copyright and changelog installed"

useradd --create-home --shell /bin/sh tester
cat >/tmp/start.sh <<'EOF'
set -u
project1-simmodule --help >/dev/null || { echo "FAIL: project1-simmodule --help" >&2; exit 1; }
Project1 >/tmp/project1.log 2>&1 &
pid=$!
shown=0
for _ in $(seq 150); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Form1"'; then shown=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  cat /tmp/project1.log >&2
  echo "FAIL: Project1 ended" >&2
  exit 1
fi
kill "$pid"
wait "$pid"
if [ "$shown" != 1 ]; then
  cat /tmp/project1.log >&2
  echo "FAIL: no window \"Form1\" on the virtual screen" >&2
  exit 1
fi
echo "ok: Project1 shows its window \"Form1\" as $(id -un) (uid $(id -u))"
EOF
runuser -u tester -- env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
  xvfb-run -a -s '-nolisten tcp -screen 0 640x480x24' sh /tmp/start.sh \
  || fail "Project1 under Xvfb as tester"

apt-get remove -y project1 || fail "apt-get remove project1"
[ ! -e /usr/bin/Project1 ] && [ ! -e /usr/bin/project1-simmodule ] \
  || fail "programs left after apt-get remove"
pass "apt-get remove project1"
