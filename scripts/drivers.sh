#!/usr/bin/env bash
# The program on real serial drivers: boots Debian 12's own kernel under QEMU
# (TCG, no KVM) and runs the driver tests inside it, on a 16550 UART
# (/dev/ttyS1) whose host side takes bytes at the line rate, an FTDI USB
# adapter bound by ftdi_sio (/dev/ttyUSB0), both with tests/drivers/drivers_host
# playing the module on the host side, and a CDC-ACM port bound by cdc_acm
# (/dev/ttyACM0) whose device is a USB gadget in the guest. Also runs
# the serial and exchange test programs in the guest. Ends with
# "drivers: N passed, N failed"; exits non-zero on any failure.
#
#   scripts/drivers.sh          everything, from a clean Debian 12 machine as root
#   scripts/drivers.sh --probe  only print what the guest's drivers do with a
#                               queue the far side does not take (no checks);
#                               DRIVERS_PROBE=acm|uart|ftdi: only that line
#   scripts/drivers.sh --help   this text
#
# The programs are built in the test command's folder (BUILD_DIR, default
# build/), so after scripts/test.sh only the two rig programs are new. The
# kernel, its modules and the guest's files stay in build-drivers/
# (DRIVERS_DIR), ignored by git.
# QEMU never gets a host serial port: its chardevs are a file (the guest's
# console) and unix sockets of the host program (one a socket pair it
# inherits). See docs/drivers.md.
set -euo pipefail

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }
probe=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --probe) probe=1 ;;
  "") ;;
  *) echo "drivers.sh: unknown option: $1 (try --help)" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
root=$PWD

work=${DRIVERS_DIR:-build-drivers}
case $work in /*) ;; *) work=$root/$work ;; esac
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
cache=$work/cache
run=$work/run
# A boot-test-poweroff cycle takes about a minute here; this only stops a hung one.
guest_timeout=${DRIVERS_TIMEOUT:-420}
# In load order (the package has no modules.dep; each module's depends=
# names what must come before it). The second line is the software USB link
# of the CDC-ACM port: a gadget on dummy_hcd, bound by the host's cdc-acm.
modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio
  udc-core dummy_hcd configfs libcomposite u_serial usb_f_acm cdc-acm)

say() { printf 'drivers.sh: %s\n' "$*" >&2; }
started=$(date +%s)
phase() { say "$* ($(( $(date +%s) - started )) s)"; }

# Whatever stops the script early, the last line still gives the count.
reported=0
sockets=
finish() {
  local status=$?
  [ -n "$sockets" ] && [ "$sockets" != "$run/sockets" ] && rm -rf "$sockets"
  if [ "$reported" = 0 ]; then
    say "stopped before the tests ran (exit $status)"
    echo "drivers: 0 passed, 1 failed"
    [ "$status" = 0 ] && status=1
  fi
  exit "$status"
}
trap finish EXIT

# --- packages: the build's own, and the emulator with the guest's userland ---

scripts/deps.sh qemu-system-x86 busybox-static cpio xz-utils
if ldd /bin/busybox >/dev/null 2>&1; then
  say "/bin/busybox is not the static one (busybox-static)"
  exit 1
fi
phase "packages ready"

# --- the kernel: Debian 12's current image package, downloaded, never installed

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null \
    | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  kpkg=$(kernel_package)
fi
if [ -z "$kpkg" ]; then
  say "no Debian kernel image package known to apt (run apt-get update as root)"
  exit 1
fi
kdir=$cache/$kpkg
if [ "$(cat "$kdir/ready" 2>/dev/null)" != "${modules[*]}" ]; then
  rm -rf "$kdir"
  mkdir -p "$kdir/deb" "$kdir/tree" "$kdir/modules"
  (cd "$kdir/deb" && apt-get download -q "$kpkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
  deb=$(ls "$kdir"/deb/*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    say "apt-get download $kpkg failed"
    exit 1
  fi
  # Only the kernel and the modules above come out of the package.
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kdir/tree" --wildcards \
    './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*.ko*' './lib/modules/*/kernel/fs/configfs/*.ko*' 2>/dev/null || true
  for m in "${modules[@]}"; do
    f=$(find "$kdir/tree/lib/modules" -name "$m.ko" -o -name "$m.ko.xz" | head -n 1)
    if [ -z "$f" ]; then
      say "module $m not found in $deb"
      exit 1
    fi
    case $f in
      *.xz) xz -dc "$f" > "$kdir/modules/$m.ko" ;;
      *) cp "$f" "$kdir/modules/$m.ko" ;;
    esac
  done
  # The bzImage's payload is an xz stream; its ELF vmlinux boots through the
  # PVH entry in a few seconds, where the compressed image's decompressor
  # would run emulated for several more.
  bz=$(ls "$kdir"/tree/boot/vmlinuz-* | head -n 1)
  offset=$(LC_ALL=C grep -obUaP -m 1 '\xfd7zXZ\x00' "$bz" | head -n 1 | cut -d: -f1)
  if [ -z "$offset" ]; then
    say "no xz payload in $bz"
    exit 1
  fi
  tail -c +"$((offset + 1))" "$bz" > "$kdir/payload.xz"
  xz -dc --single-stream "$kdir/payload.xz" > "$kdir/vmlinux"
  if [ "$(head -c 4 "$kdir/vmlinux" | od -An -c | tr -d ' ')" != '177ELF' ]; then
    say "the payload of $bz is no ELF kernel"
    exit 1
  fi
  rm -rf "$kdir/tree" "$kdir/deb" "$kdir/payload.xz"
  echo "${modules[*]}" > "$kdir/ready"
  # An older kernel's files are not needed any more.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name "$kpkg" -exec rm -rf {} +
fi
phase "kernel $kpkg ready"

# --- the programs: the driver tests, the host side, and two existing tests ---

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The project's Qt-free serial and exchange tests run in the guest unchanged.
existing_tests=(serial/serial_test serial/serial_transmitter_test userdata/userdata_test)
if [ "$probe" = 1 ]; then
  existing_tests=()
  cmake --build "$build" -j"$(nproc)" --target drivers_probe drivers_host
  guest_programs=("$build/tests/drivers/drivers_probe")
else
  cmake --build "$build" -j"$(nproc)" --target drivers_test drivers_host "${existing_tests[@]##*/}"
  guest_programs=("$build/tests/drivers/drivers_test")
fi
for t in "${existing_tests[@]}"; do guest_programs+=("$build/tests/$t"); done
phase "programs built"

# --- the guest: static busybox, the modules, the programs and their libraries

rm -rf "$run"
mkdir -p "$run/root"/{bin,dev,proc,sys,tmp,rig,lib/modules}
cp /bin/busybox "$run/root/bin/busybox"
cp "$kdir"/modules/*.ko "$run/root/lib/modules/"
for p in "${guest_programs[@]}"; do
  cp "$p" "$run/root/rig/"
  # Each shared library at the path ldd names, the loader included.
  ldd "$p" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | while read -r lib; do
    mkdir -p "$run/root$(dirname "$lib")"
    cp -L "$lib" "$run/root$lib"
  done
done
cat > "$run/root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs tmpfs /tmp
for m in ${modules[*]}; do
  insmod /lib/modules/\$m.ko || echo "drivers-rig: insmod \$m failed"
done
# The adapter's node appears once ftdi_sio binds it, about a second on.
i=0
while [ ! -e /dev/ttyUSB0 ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done
[ -e /dev/ttyUSB0 ] || echo "drivers-rig: no /dev/ttyUSB0"
# The CDC-ACM port: an ACM gadget on dummy_hcd gives the device side
# /dev/ttyGS0, and the host side's cdc_acm binds it as /dev/ttyACM0.
mount -t configfs configfs /sys/kernel/config
g=/sys/kernel/config/usb_gadget/rig
mkdir -p \$g/strings/0x409 \$g/configs/c.1 \$g/functions/acm.GS0
echo 0x1d6b > \$g/idVendor
echo 0x0104 > \$g/idProduct
echo rig > \$g/strings/0x409/product
ln -s \$g/functions/acm.GS0 \$g/configs/c.1/
ls /sys/class/udc | head -n 1 > \$g/UDC
i=0
while [ ! -e /dev/ttyACM0 ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done
[ -e /dev/ttyACM0 ] || echo "drivers-rig: no /dev/ttyACM0"
run() {
  name=\$1
  shift
  echo "drivers-rig: start \$name"
  "\$@"
  echo "drivers-rig: end \$name exit \$?"
}
cd /tmp
EOF
if [ "$probe" = 1 ]; then
  echo "run drivers_probe /rig/drivers_probe ${DRIVERS_PROBE:-}" >> "$run/root/init"
  expected_runs=(drivers_probe)
else
  cat >> "$run/root/init" <<'EOF'
# The unplug test last: it changes the adapter for everything after it.
run drivers_test /rig/drivers_test --gtest_color=no --gtest_filter=-FtdiAdapter.*:CdcAcmUnplug.*
run drivers_unplug /rig/drivers_test --gtest_color=no --gtest_filter=FtdiAdapter.*:CdcAcmUnplug.*
EOF
  expected_runs=(drivers_test drivers_unplug "${existing_tests[@]##*/}")
fi
for t in "${existing_tests[@]##*/}"; do
  [ -n "$t" ] || continue
  echo "run $t /rig/$t --gtest_color=no" >> "$run/root/init"
done
cat >> "$run/root/init" <<'EOF'
echo "drivers-rig: done"
poweroff -f
EOF
chmod 0755 "$run/root" "$run/root/init"
# One archive, so no second one has to start on a 4-byte boundary; the root
# must be 0755, or non-root opens in the guest get EACCES.
(cd "$run/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$run/initramfs.cpio"
phase "initramfs ready ($(du -k "$run/initramfs.cpio" | cut -f1) KiB)"

# --- the run ------------------------------------------------------------------

# Unix socket paths are short; a deep checkout gets a private temporary folder.
sockets=$run/sockets
if [ ${#sockets} -gt 90 ]; then
  sockets=$(mktemp -d)
else
  mkdir -p "$sockets"
fi
console=$run/console.log
host_status=0
"$build/tests/drivers/drivers_host" "$sockets" -- \
  timeout "$guest_timeout" qemu-system-x86_64 \
    -nodefaults -no-user-config -display none -no-reboot \
    -machine pc -accel tcg -m 256 -smp 1 \
    -kernel "$kdir/vmlinux" -initrd "$run/initramfs.cpio" \
    -append "console=ttyS0 rdinit=/init panic=-1 quiet" \
    -serial "file:$console" \
    -chardev "socket,id=uartline,fd=@UARTFD@" -serial chardev:uartline \
    -chardev "socket,id=control,path=$sockets/control.sock" -serial chardev:control \
    -device qemu-xhci,id=xhci \
    -chardev "socket,id=usbline,path=$sockets/usb.sock" \
    -device usb-serial,bus=xhci.0,chardev=usbline,id=usbadapter \
    -chardev "socket,id=qmp,path=$sockets/qmp.sock" -mon chardev=qmp,mode=control \
  2> "$run/host.log" || host_status=$?
phase "guest finished (host side exit $host_status)"

# --- the result ---------------------------------------------------------------

# The guest's console turns LF into CR LF.
tr -d '\r' < "$console" > "$run/console.txt" 2>/dev/null || : > "$run/console.txt"
cat "$run/console.txt"
if [ "$probe" = 1 ]; then
  reported=1
  grep -q '^probe: done' "$run/console.txt" && [ "$host_status" = 0 ] && echo "drivers: probe done" && exit 0
  say "the probe did not finish (host side exit $host_status)"
  echo "drivers: probe failed"
  exit 1
fi
passed=$(grep -c '^\[       OK \] ' "$run/console.txt" || true)
failed=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$run/console.txt" || true)
for name in "${expected_runs[@]}"; do
  end=$(grep -m 1 "^drivers-rig: end $name exit " "$run/console.txt" || true)
  if [ -z "$end" ]; then
    say "$name did not finish in the guest"
    failed=$((failed + 1))
    continue
  fi
  code=${end##* }
  # A program that fails without a failed test (a crash, a bad option).
  block_failed=$(sed -n "/^drivers-rig: start $name\$/,/^drivers-rig: end $name /p" "$run/console.txt" \
    | grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' || true)
  if [ "$code" != 0 ] && [ "$block_failed" = 0 ]; then
    say "$name exited with $code"
    failed=$((failed + 1))
  fi
done
if [ "$host_status" != 0 ]; then
  say "the host side or QEMU failed (exit $host_status); its log:"
  tail -n 40 "$run/host.log" >&2
  failed=$((failed + 1))
fi
if [ "$passed" = 0 ]; then
  failed=$((failed + 1))
fi
phase "done"
reported=1
echo "drivers: $passed passed, $failed failed"
[ "$failed" = 0 ]
