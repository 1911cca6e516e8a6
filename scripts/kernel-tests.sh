#!/usr/bin/env bash
# Runs bootvarctl against the Linux kernel's own MTD drivers: builds a fully static bootvarctl,
# boots one of Debian's kernels in qemu with an initramfs holding the tool, busybox, the helper
# tests/kernel/kthelper.c, the driver modules and the scenarios of tests/kernel/, and turns each
# guest's verdict into this script's exit status.
#
#   scripts/kernel-tests.sh [GUEST...]      default: mtd spinor
#
# Guests (the guest's /init is tests/kernel/init.sh, told its board by guest= on the command line):
#   mtd        x86-64 kernel (linux-image-amd64) under qemu-system-x86_64: mtdram as the SPI NOR
#              flash, nandsim as the NAND partitions; every scenario of tests/kernel/scenarios,
#              then the bad blocks and bit flips of tests/kernel/nandfaults and the concurrent
#              sets of tests/kernel/concurrent
#   nand-arm   the static armhf build on the 32-bit ARM kernel (linux-image-armmp) under
#              qemu-system-arm -M virt: nandsim only (the armmp kernel has no RAM-backed NOR
#              driver), the NAND scenarios of tests/kernel/scenarios, then tests/kernel/nandfaults
#   spinor     the static armhf build on the armmp kernel under qemu-system-arm -M ast2600-evb with
#              an emulated M25P40 on the SPI1 controller: the kernel's own SPI NOR stack (spi-nor,
#              spi-aspeed-smc) with its block-protect locking; tests/kernel/spinor
#   mtd-rss    (not run by default; scripts/perf-report.sh runs it) the x86-64 kernel and board of
#              mtd with a static Release tool: the reference workload of perf-report.sh, then the
#              peak RSS of each of its commands and of the programs of benchmarks/baseline, built the
#              same way (tests/kernel/rss.sh); the figures are console lines "rss|..."
#
# Needs (installed with apt-get when missing, as root): qemu-system-x86, qemu-system-arm, kmod,
# cpio, xz-utils, cmake, g++, make, libc6-dev and, for the ARM guests, g++-arm-linux-gnueabihf.
# The kernel and busybox packages are fetched with apt-get download and kept, unpacked to what the
# guests need, in the cache folders.
#
# Environment:
#   BOOTVARCTL_KERNEL_CACHE    cache of the x86-64 guest (default ${XDG_CACHE_HOME:-~/.cache}/bootvarctl-kernel)
#   BOOTVARCTL_ARMVM_CACHE     cache of the ARM guests (default ${XDG_CACHE_HOME:-~/.cache}/bootvarctl-armvm)
#   BOOTVARCTL_KERNEL_PACKAGE  x86-64 kernel package to use (default: the one linux-image-amd64 depends on)
#   BOOTVARCTL_VM_BUILD        build folder of the static x86-64 tool (default build-vm)
#   BOOTVARCTL_VM_TIMEOUT      seconds a guest may run (default 1800), a guard against a hung guest
#   BOOTVARCTL_SPINOR_TRACE=1  the spinor guest also prints the driver's requests during a set on
#                              /dev/env from each lock state (tests/kernel/trace-requests.sh)
#   BOOTVARCTL_NAND_BITFLIPS   nandsim's bitflips= in the bit-flip scenario of the mtd and nand-arm
#                              guests (default 1); 0 shows the scenario failing at its bound
#   BOOTVARCTL_FLIP_RATE=READS the mtd and nand-arm guests also measure how often nandsim's bit flips
#                              are corrected, READS reads per figure (tests/kernel/flip-rate.sh)
#   BOOTVARCTL_RSS_SOURCE      source tree of the mtd-rss guest's tool (default: this tree)
#   BOOTVARCTL_RSS_BUILD       build folder of the mtd-rss guest (default build-vm-rss)
#   BOOTVARCTL_RSS_RUNS        runs per program in the mtd-rss guest, median taken (default 3)
# Build folders: build-vm/ (x86-64), build-vm-rss/ (mtd-rss), build-cross/vm-armhf/ (armhf); each
# guest's initramfs and console log are in GUEST-guest/ below its build folder.
# Exit status: 0 all scenarios passed; 1 a scenario failed; 2 a guest gave no verdict (set-up
# failure, crash or time-out) or the host set-up failed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
lib_name="kernel-tests"
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
cachedir=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}
x86_cache=${BOOTVARCTL_KERNEL_CACHE:-$cachedir/bootvarctl-kernel}
arm_cache=${BOOTVARCTL_ARMVM_CACHE:-$cachedir/bootvarctl-armvm}
x86_build=${BOOTVARCTL_VM_BUILD:-$repo/build-vm}
arm_build=$repo/build-cross/vm-armhf
# A guard against a guest that hangs, not a measure of speed: unloaded, the mtd guest runs about
# 20 s, spinor 40 s and nand-arm 26 s, and emulation (tcg) on a loaded 2-core machine
# takes a few times that. 1800 s is many times the slowest guest there; a scenario that hangs is
# ended sooner, by its own 300 s guard in the guest (tests/kernel/run-scenarios.sh).
limit=${BOOTVARCTL_VM_TIMEOUT:-1800}
trace=${BOOTVARCTL_SPINOR_TRACE:-0}
# Kernel parameters of the NAND guests, handed to their /init as variables.
nand_params="nand_bitflips=${BOOTVARCTL_NAND_BITFLIPS:-1}${BOOTVARCTL_FLIP_RATE:+ fliprate=$BOOTVARCTL_FLIP_RATE}"
rss_source=${BOOTVARCTL_RSS_SOURCE:-$repo}
rss_build=${BOOTVARCTL_RSS_BUILD:-$repo/build-vm-rss}
rss_runs=${BOOTVARCTL_RSS_RUNS:-3}
guestdir=$repo/tests/kernel
jobs=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)

guests=("$@")
[ ${#guests[@]} -eq 0 ] && guests=(mtd spinor)
packages=(kmod cpio xz-utils cmake g++ gcc make dpkg binutils libc6-dev)
for g in "${guests[@]}"; do
    case $g in
        mtd | mtd-rss) packages+=(qemu-system-x86) ;;
        nand-arm | spinor) packages+=(qemu-system-arm g++-arm-linux-gnueabihf) ;;
        *) fatal "unknown guest '$g' (mtd, mtd-rss, nand-arm, spinor)" ;;
    esac
done
ensure_packages "${packages[@]}"

# --- the tool -------------------------------------------------------------------------------------
static_tool() {  # BUILD [cmake options...]: a fully static bootvarctl (from static_src, default the tree)
    local build=$1
    shift
    say "building static bootvarctl in $build"
    cmake -S "${static_src:-$repo}" -B "$build" -DBOOTVARCTL_LINK=static -DBOOTVARCTL_TESTS=OFF -DBOOTVARCTL_BENCHMARKS=OFF \
        -DBOOTVARCTL_SANITIZE= -DBOOTVARCTL_WERROR=ON "$@" >/dev/null
    cmake --build "$build" -j "$jobs" --target bootvarctl >/dev/null
    if readelf -l "$build/tool/bootvarctl" | grep -q 'program interpreter'; then
        fatal "$build/tool/bootvarctl is not statically linked"
    fi
}

# guest_root BUILD NAME KDIR CC STRIP: a fresh initramfs tree with busybox (already in the
# cache next to KDIR), the tool, the helper, the kernel's modules, /init and the runner;
# prints its folder.
guest_root() {
    local build=$1 name=$2 kdir=$3 cc=$4 strip=$5
    local root=$build/$name-guest/root
    rm -rf "$build/$name-guest"
    mkdir -p "$root/bin" "$root/lib/kernel-tests"
    cp "$(dirname "$kdir")/busybox" "$root/bin/busybox"
    "$strip" -o "$root/bin/bootvarctl" "$build/tool/bootvarctl"
    "$cc" -static -O2 -Wall -Wextra -Wpedantic -Werror -o "$root/bin/kthelper" "$guestdir/kthelper.c"
    cp -a "$kdir/lib" "$root/"
    install -m 755 "$guestdir/init.sh" "$root/init"
    cp "$guestdir/run-scenarios.sh" "$guestdir/board.sh" "$root/lib/kernel-tests/"
    echo "$root"
}

# verdict NAME STATUS: the guest's result as this script reports it.
verdict() {
    local name=$1 rc=$2 log=$3 counts
    counts=$(sed -n 's/^scenarios: \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log" | paste -sd ';' - |
        sed 's/;/; then /g')
    case $rc in
        0) say "$name: all scenarios passed"
           say "$name: $counts" ;;
        1) grep -E '^FAIL ' "$log" | sed "s/^/$lib_name: $name: /"
           say "$name: scenarios failed (console log: $log)"
           say "$name: $counts" ;;
    esac
}

status=0
record() {  # STATUS: the worst status of the guests run so far
    if [ "$1" -gt "$status" ]; then status=$1; fi
}

# --- mtd: x86-64 kernel, mtdram and nandsim -------------------------------------------------------
# x86_kernel: the x86-64 kernel with mtdram and nandsim unpacked in the cache, and busybox beside it;
# sets kdir (the unpacked tree) and kernel (the image to boot).
x86_kernel() {
    local pkg=${BOOTVARCTL_KERNEL_PACKAGE:-}
    [ -n "$pkg" ] || pkg=$(kernel_package linux-image-amd64)
    kdir=$(kernel_unpack "$x86_cache" "$pkg" mtdram nandsim)
    # The uncompressed kernel boots directly (PVH entry) and saves the guest the decompression, a
    # few seconds without hardware acceleration.
    if [ ! -e "$kdir/vmlinux" ] && [ ! -e "$kdir/no-vmlinux" ]; then
        local xzat
        xzat=$(LC_ALL=C grep -obaP '\xfd7zXZ\x00' "$kdir/vmlinuz" | head -n 1 | cut -d: -f1 || true)
        # (xz stops reading at the end of the stream: the dd before it may die of SIGPIPE.)
        if [ -n "$xzat" ]; then
            { dd if="$kdir/vmlinuz" bs=4096 iflag=skip_bytes skip="$xzat" status=none || true; } |
                xz -dcq --single-stream >"$kdir/vmlinux" 2>/dev/null || true
        fi
        if [ "$(head -c 4 "$kdir/vmlinux" 2>/dev/null | od -An -c | tr -d ' ')" != '177ELF' ]; then
            rm -f "$kdir/vmlinux"
            touch "$kdir/no-vmlinux"
        fi
    fi
    kernel=$kdir/vmlinuz
    [ -e "$kdir/vmlinux" ] && kernel=$kdir/vmlinux
    busybox_static "$x86_cache"
}

# x86_boot NAME OUT [EXTRA]: boots the x86-64 guest of OUT/initramfs.cpio with guest=NAME and EXTRA
# (more kernel parameters), its console in OUT/console.log; the status is boot_guest's.
x86_boot() {
    local name=$1 out=$2 extra=${3:-}
    local accel=tcg
    [ -w /dev/kvm ] && accel=kvm
    say "$name: booting $(basename "$kdir") ($(basename "$kernel"), $accel), time limit $limit s"
    local boot rc=0
    boot=$(date +%s)
    boot_guest "$out/console.log" "$limit" qemu-system-x86_64 -accel "$accel" -m 512 -smp 1 -display none \
        -monitor none -no-reboot -net none -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -kernel "$kernel" -initrd "$out/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 quiet loglevel=3 guest=$name${extra:+ $extra}" || rc=$?
    say "$name: guest ran $(($(date +%s) - boot)) s"
    return "$rc"
}

guest_mtd() {
    local kdir kernel
    x86_kernel
    static_tool "$x86_build"
    local root
    root=$(guest_root "$x86_build" mtd "$kdir" gcc strip)
    cp -r "$guestdir/scenarios" "$guestdir/nandfaults" "$guestdir/concurrent" "$root/lib/kernel-tests/"
    cp "$guestdir/concurrent-sets.sh" "$guestdir/flip-rate.sh" "$root/lib/kernel-tests/"
    local out=$x86_build/mtd-guest rc=0
    make_initramfs "$root" "$out/initramfs.cpio"
    x86_boot mtd "$out" "$nand_params" || rc=$?
    verdict mtd "$rc" "$out/console.log.txt"
    record "$rc"
}

# --- mtd-rss: peak RSS of each command on the mtd guest's board ---------------------------------
# The static tool built as the board ships it (Release) from BOOTVARCTL_RSS_SOURCE in
# BOOTVARCTL_RSS_BUILD, the programs of benchmarks/baseline built the same way beside it, the
# helper tests/kernel/peakrss.c, and tests/kernel/rss.sh as /init.
guest_mtd-rss() {
    local kdir kernel
    x86_kernel
    static_src=$rss_source static_tool "$rss_build" -DCMAKE_BUILD_TYPE=Release
    local compiler
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$rss_build/CMakeCache.txt")
    cmake -S "$repo/benchmarks/baseline" -B "$rss_build/baseline" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$compiler" -DBOOTVARCTL_LINK=static >/dev/null
    cmake --build "$rss_build/baseline" -j "$jobs" >/dev/null
    local root p
    root=$(guest_root "$rss_build" mtd-rss "$kdir" gcc strip)
    for p in cerr_line read_copies; do
        if readelf -l "$rss_build/baseline/$p" | grep -q 'program interpreter'; then
            fatal "$rss_build/baseline/$p is not statically linked"
        fi
        strip -o "$root/bin/$p" "$rss_build/baseline/$p"
    done
    gcc -static -O2 -Wall -Wextra -Wpedantic -Werror -o "$root/bin/peakrss" "$guestdir/peakrss.c"
    install -m 755 "$guestdir/rss.sh" "$root/init"
    cp "$repo/benchmarks/reference-env.txt" "$root/lib/kernel-tests/"
    local out=$rss_build/mtd-rss-guest rc=0
    make_initramfs "$root" "$out/initramfs.cpio"
    x86_boot mtd-rss "$out" "rss_runs=$rss_runs" || rc=$?
    case $rc in
        0) say "mtd-rss: $(grep -c '^rss|' "$out/console.log.txt") programs measured (console log: $out/console.log.txt)" ;;
        1) grep '^guest: ' "$out/console.log.txt" | sed "s/^/$lib_name: mtd-rss: /"
           say "mtd-rss: the workload or a run was not what it should be (console log: $out/console.log.txt)" ;;
    esac
    record "$rc"
}

# --- the ARM guests: armmp kernel, static armhf tool ---------------------------------------------
arm_ready=
arm_prepare() {
    [ -n "$arm_ready" ] && return 0
    local pkg
    pkg=$(kernel_package linux-image-armmp:armhf)
    arm_kdir=$(kernel_unpack "$arm_cache" "$pkg:armhf" nandsim spi-nor spi-aspeed-smc)
    busybox_static "$arm_cache" armhf
    static_tool "$arm_build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake" \
        -DCMAKE_BUILD_TYPE=Release
    cmake --build "$arm_build" -j "$jobs" --target bootenv >/dev/null
    arm_ready=1
}

guest_nand-arm() {
    arm_prepare
    local root out=$arm_build/nand-arm-guest
    root=$(guest_root "$arm_build" nand-arm "$arm_kdir" arm-linux-gnueabihf-gcc arm-linux-gnueabihf-strip)
    cp -r "$guestdir/scenarios" "$guestdir/nandfaults" "$root/lib/kernel-tests/"
    cp "$guestdir/flip-rate.sh" "$root/lib/kernel-tests/"
    make_initramfs "$root" "$out/initramfs.cpio"
    say "nand-arm: booting $(basename "$arm_kdir") on qemu-system-arm -M virt (tcg), time limit $limit s"
    local boot rc=0
    boot=$(date +%s)
    boot_guest "$out/console.log" "$limit" qemu-system-arm -M virt -cpu cortex-a15 -m 512 -smp 1 \
        -display none -monitor none -no-reboot -net none -kernel "$arm_kdir/vmlinuz" \
        -initrd "$out/initramfs.cpio" -append "console=ttyAMA0 panic=-1 quiet loglevel=3 guest=nand-arm $nand_params" || rc=$?
    say "nand-arm: guest ran $(($(date +%s) - boot)) s"
    verdict nand-arm "$rc" "$out/console.log.txt"
    record "$rc"
}

guest_spinor() {
    arm_prepare
    local root out=$arm_build/spinor-guest dtb=$arm_kdir/dtbs/aspeed-ast2600-evb.dtb
    [ -e "$dtb" ] || fatal "$(basename "$arm_kdir") has no aspeed-ast2600-evb.dtb"
    root=$(guest_root "$arm_build" spinor "$arm_kdir" arm-linux-gnueabihf-gcc arm-linux-gnueabihf-strip)
    cp -r "$guestdir/spinor" "$root/lib/kernel-tests/scenarios"
    cp "$guestdir/trace-requests.sh" "$root/lib/kernel-tests/"
    # The SerialFlash transfers of the scenarios, linked with the library as a board program is.
    arm-linux-gnueabihf-g++ -std=c++17 -static -O2 -Wall -Wextra -Wpedantic -Werror -I"$repo/lib" \
        -o "$root/bin/sftransfer" "$guestdir/sftransfer.cpp" "$arm_build/lib/libbootenv.a"
    arm-linux-gnueabihf-strip "$root/bin/sftransfer"
    make_initramfs "$root" "$out/initramfs.cpio"
    # The SPI1 flash: an erased M25P40, 512 KiB.
    head -c $((512 * 1024)) /dev/zero | tr '\0' '\377' >"$out/m25p40.img"
    say "spinor: booting $(basename "$arm_kdir") on qemu-system-arm -M ast2600-evb (tcg), time limit $limit s"
    local boot rc=0
    boot=$(date +%s)
    # The machine has no power-off: the guest ends with a reboot, which -no-reboot turns into
    # qemu's exit.
    boot_guest "$out/console.log" "$limit" qemu-system-arm -M ast2600-evb,spi-model=m25p40 \
        -drive "if=mtd,index=1,format=raw,file=$out/m25p40.img" -display none -monitor none -no-reboot \
        -net none -kernel "$arm_kdir/vmlinuz" -dtb "$dtb" -initrd "$out/initramfs.cpio" \
        -append "console=ttyS4,115200 vmalloc=640M panic=-1 quiet loglevel=3 guest=spinor trace=$trace" || rc=$?
    say "spinor: guest ran $(($(date +%s) - boot)) s"
    verdict spinor "$rc" "$out/console.log.txt"
    record "$rc"
}

for g in "${guests[@]}"; do
    "guest_$g"
done
say "whole run $(($(date +%s) - start)) s"
exit "$status"
