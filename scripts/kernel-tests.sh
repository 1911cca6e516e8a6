#!/usr/bin/env bash
# Runs bootvarctl against the Linux kernel's own MTD drivers: builds a fully
# static bootvarctl, boots Debian's kernel in qemu with an initramfs holding the
# tool, the MTD modules (mtdram for the SPI NOR flash, nandsim for the NAND
# partitions) and the scenarios of tests/kernel/scenarios, and turns the
# guest's verdict into this script's exit status.
#
# Needs (installed with apt-get when missing, as root): qemu-system-x86, kmod,
# cpio, xz-utils, cmake, g++, make. The kernel and busybox packages are fetched
# with apt-get download and kept, unpacked to what the guest needs, in the cache
# folder.
#
# Environment:
#   BOOTVARCTL_KERNEL_CACHE    cache folder (default ${XDG_CACHE_HOME:-~/.cache}/bootvarctl-kernel)
#   BOOTVARCTL_KERNEL_PACKAGE  kernel package to use (default: the one linux-image-amd64 depends on)
#   BOOTVARCTL_VM_BUILD        build folder of the static tool (default build-vm)
#   BOOTVARCTL_VM_TIMEOUT      seconds the guest may run (default 300)
# Exit status: 0 all scenarios passed; 1 a scenario failed; 2 the guest gave no
# verdict (set-up failure, crash or time-out) or the host set-up failed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${BOOTVARCTL_KERNEL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/bootvarctl-kernel}
build=${BOOTVARCTL_VM_BUILD:-$repo/build-vm}
limit=${BOOTVARCTL_VM_TIMEOUT:-300}
guestdir=$repo/tests/kernel
start=$(date +%s)

say() { echo "kernel-tests: $*"; }
fail() { echo "kernel-tests: $*" >&2; exit 2; }

# --- host tools -------------------------------------------------------------
apt_updated=
apt_update() {
    [ -n "$apt_updated" ] && return 0
    apt-get update -qq || fail "apt-get update failed"
    apt_updated=1
}

need=()
for pair in qemu-system-x86_64:qemu-system-x86 depmod:kmod cpio:cpio xz:xz-utils cmake:cmake \
            g++:g++ gcc:gcc make:make dpkg-deb:dpkg strip:binutils; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
[ -e /usr/lib/x86_64-linux-gnu/libc.a ] || need+=(libc6-dev)
if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || fail "missing packages: ${need[*]} (run as root, or install them)"
    say "installing ${need[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null \
        || fail "apt-get install ${need[*]} failed"
fi

# --- kernel and busybox -----------------------------------------------------
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1
}
pkg=${BOOTVARCTL_KERNEL_PACKAGE:-}
if [ -z "$pkg" ]; then
    pkg=$(kernel_package)
    if [ -z "$pkg" ]; then
        apt_update
        pkg=$(kernel_package)
    fi
    [ -n "$pkg" ] || fail "apt offers no linux-image-6.1.0-*-amd64"
fi
kver=${pkg#linux-image-}
kdir=$cache/$kver
mkdir -p "$cache/debs"

download() {  # PACKAGE: into the cache, once
    if ! ls "$cache/debs/$1"_*.deb >/dev/null 2>&1; then
        say "downloading $1" >&2
        (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$1" >/dev/null) || {
            apt_update
            (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$1" >/dev/null)
        } || fail "apt-get download $1 failed"
    fi
    ls "$cache/debs/$1"_*.deb | tail -n 1
}

modules=(mtdram nandsim)
if [ ! -e "$kdir/ready" ]; then
    deb=$(download "$pkg")
    say "unpacking $(basename "$deb")"
    rm -rf "$kdir" "$kdir.tmp"
    mkdir -p "$kdir.tmp" "$kdir/lib/modules/$kver"
    dpkg-deb -x "$deb" "$kdir.tmp"
    depmod -b "$kdir.tmp" "$kver"
    tree=$kdir.tmp/lib/modules/$kver
    # The modules the guest loads and everything they depend on.
    for m in "${modules[@]}"; do
        line=$(grep -E "(^|/)$m\.ko:" "$tree/modules.dep") || fail "$kver has no $m.ko"
        for f in ${line/:/}; do
            mkdir -p "$kdir/lib/modules/$kver/$(dirname "$f")"
            cp "$tree/$f" "$kdir/lib/modules/$kver/$f"
        done
    done
    depmod -b "$kdir" "$kver"
    vmlinuz=$kdir.tmp/boot/vmlinuz-$kver
    cp "$vmlinuz" "$kdir/vmlinuz"
    # The uncompressed kernel boots directly (PVH entry) and saves the guest
    # the decompression, a few seconds without hardware acceleration.
    xzat=$(LC_ALL=C grep -obaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
    # (xz stops reading at the end of the stream: the dd before it may die of SIGPIPE.)
    if [ -n "$xzat" ]; then
        { dd if="$vmlinuz" bs=4096 iflag=skip_bytes skip="$xzat" status=none || true; } |
            xz -dcq --single-stream >"$kdir/vmlinux" 2>/dev/null || true
    fi
    if [ "$(head -c 4 "$kdir/vmlinux" 2>/dev/null | od -An -c | tr -d ' ')" != '177ELF' ]; then
        rm -f "$kdir/vmlinux"
    fi
    rm -rf "$kdir.tmp"
    touch "$kdir/ready"
    # Keep only this kernel: older unpacked trees and packages go.
    for old in "$cache"/6.1.0-*-amd64 "$cache"/debs/linux-image-*.deb; do
        case $old in "$kdir" | "$deb") ;; *) rm -rf "$old" ;; esac
    done
fi
kernel=$kdir/vmlinuz
[ -e "$kdir/vmlinux" ] && kernel=$kdir/vmlinux

if [ ! -x "$cache/busybox" ]; then
    deb=$(download busybox-static)
    rm -rf "$cache/busybox.tmp"
    dpkg-deb -x "$deb" "$cache/busybox.tmp"
    cp "$cache/busybox.tmp/bin/busybox" "$cache/busybox"
    rm -rf "$cache/busybox.tmp"
fi

# --- the tool and the helper --------------------------------------------------
say "building static bootvarctl in $build"
cmake -S "$repo" -B "$build" -DBOOTVARCTL_LINK=static -DBOOTVARCTL_TESTS=OFF -DBOOTVARCTL_BENCHMARKS=OFF \
      -DBOOTVARCTL_SANITIZE= -DBOOTVARCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target bootvarctl >/dev/null
tool=$build/tool/bootvarctl
if readelf -l "$tool" | grep -q 'program interpreter'; then
    fail "$tool is not statically linked"
fi

# --- initramfs ----------------------------------------------------------------
root=$build/kernel-guest/root
rm -rf "$build/kernel-guest"
mkdir -p "$root/bin" "$root/lib/kernel-tests"
cp "$cache/busybox" "$root/bin/busybox"
strip -o "$root/bin/bootvarctl" "$tool"
gcc -static -O2 -Wall -Wextra -Wpedantic -Werror -o "$root/bin/kthelper" "$guestdir/kthelper.c"
cp -a "$kdir/lib" "$root/"
install -m 755 "$guestdir/init.sh" "$root/init"
cp "$guestdir/run-scenarios.sh" "$root/lib/kernel-tests/"
cp -r "$guestdir/scenarios" "$root/lib/kernel-tests/"
initrd=$build/kernel-guest/initramfs.cpio
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$initrd"

# --- boot -----------------------------------------------------------------------
log=$build/kernel-guest/console.log
accel=tcg
[ -w /dev/kvm ] && accel=kvm
say "booting $kver ($(basename "$kernel"), $accel), time limit ${limit} s"
boot=$(date +%s)
set +e
timeout "$limit" qemu-system-x86_64 -accel "$accel" -m 512 -smp 1 -display none -monitor none -no-reboot -net none \
    -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" </dev/null
rc=$?
set -e
tr -d '\r' <"$log" >"$log.txt"
cat "$log.txt"
end=$(date +%s)
say "guest ran $((end - boot)) s, whole run $((end - start)) s"
counts=$(sed -n 's/^scenarios: \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log.txt" | tail -n 1)
case $rc in
    1) say "all scenarios passed"
       echo "kernel-tests: $counts" ;;
    3) grep -E '^FAIL ' "$log.txt" | sed 's/^/kernel-tests: /'
       say "scenarios failed (console log: $log.txt)"
       echo "kernel-tests: $counts"
       exit 1 ;;
    124) fail "the guest did not finish within $limit s (console log: $log.txt)" ;;
    *) fail "the guest gave no verdict (qemu exit status $rc; console log: $log.txt)" ;;
esac
