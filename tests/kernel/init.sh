#!/bin/busybox sh
# shellcheck shell=dash
# /init of the kernel-driver test guests: loads the kernel's own MTD drivers,
# lays out the board's flash under the board's device names, runs the
# scenarios and hands the verdict to the host: the line "guest: verdict N"
# (0 passed, 1 a scenario failed, 2 set-up failure) and, on x86, qemu's exit
# port (isa-debug-exit). The kernel command line's guest= names the board:
#
# guest=mtd (x86-64; the default)
#   /dev/spi_m25p40   mtdram, 512 KiB, 64 KiB erase blocks (the SPI NOR flash)
#   /dev/env          its sectors 6 and 7 (partition added with BLKPG)
#   /dev/norspare     its sectors 4 and 5, a device to open by path
#   /dev/environment, /dev/mtd1, /dev/mtd7
#                     nandsim partitions 0 to 2, 1 MiB each, 128 KiB blocks, 2 KiB pages
#   /dev/nandspare    nandsim partition 3, a NAND device to open by path
#   /dev/mtd7ro       the read-only node of the /dev/mtd7 partition
# guest=nand-arm (armhf, -M virt): the NAND half of the same board; /dev/spi_m25p40
#   is a stand-in without flash (a copy of /dev/null).
# guest=spinor (armhf, -M ast2600-evb): the kernel's SPI NOR stack on an emulated
#   M25P40 (spi-nor, spi-aspeed-smc; block-protect locking):
#   /dev/spi_m25p40   the chip, 512 KiB, 64 KiB sectors
#   /dev/env          its sectors 6 and 7 (partition added with BLKPG)
#   /dev/norspare     its sectors 4 and 5, a device to open by path
# /dev is a tmpfs holding only these nodes (and null, zero, console), so no
# kernel-made name such as the kernel's own mtd1 can stand in for a board name.

/bin/busybox mkdir -p /proc /sys /tmp /kdev /dev
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /kdev
exec </kdev/console >/kdev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev

guest=${guest:-mtd}
verdict() {
    sync
    echo "guest: verdict $1 after $(cut -d" " -f1 /proc/uptime) s"
    kthelper exit "$1"
    # The AST2600 machine has no power-off; its qemu runs with -no-reboot.
    if [ "$guest" = spinor ]; then
        reboot -f
    fi
    poweroff -f
}

die() {
    echo "guest: $*"
    verdict 2
}

for n in null zero console; do
    cp -a "/kdev/$n" /dev/ || die "no /kdev/$n"
done

. /lib/kernel-tests/board.sh

# The char device of the NOR MTD device of $2 bytes becomes node $1. The
# driver's probe normally ends within its modprobe; the wait covers a probe
# deferred to the kernel's work queue (a line tells when the device came late).
# It ends as soon as the device is there; its bound, 120 s, is far beyond any
# probe and only stops a guest whose device never comes.
mtdnode_size() {
    tries=0
    while [ "$tries" -lt 240 ]; do
        tries=$((tries + 1))
        for d in /sys/class/mtd/mtd*; do
            case "$d" in *ro) continue ;; esac
            [ -e "$d/type" ] && [ "$(cat "$d/type")" = nor ] && [ "$(cat "$d/size")" = "$2" ] || continue
            devno=$(cat "$d/dev")
            mknod "$1" c "${devno%%:*}" "${devno##*:}" || die "mknod $1"
            [ "$tries" -eq 1 ] || echo "guest: $1 found at look $tries, 0.5 s apart"
            return 0
        done
        sleep 0.5
    done
    cat /proc/mtd
    die "no NOR MTD device of $2 bytes"
}

case $guest in
    mtd)
        mtdram_board || die "mtdram and nandsim as the board's flash"
        ;;
    nand-arm)
        # The armmp kernel has no RAM-backed NOR driver. The board's SPI NOR node still exists,
        # as a stand-in that opens but holds no flash, so that a NAND save finds the node its
        # sector guard opens (with nothing selected it changes nothing there), as on the board.
        cp -a /kdev/null /dev/spi_m25p40 || die "no /kdev/null"
        nandsim_load || die "nandsim"
        ;;
    spinor)
        modprobe spi-nor || die "modprobe spi-nor"
        modprobe spi-aspeed-smc || die "modprobe spi-aspeed-smc"
        mtdnode_size /dev/spi_m25p40 524288
        nor_partitions || die "/dev/env and /dev/norspare on the SPI NOR flash"
        ;;
    *) die "unknown guest '$guest'" ;;
esac

echo "guest: kernel $(uname -r), flash ready after $(cut -d" " -f1 /proc/uptime) s"
# The scenarios, then the folders that reload nandsim, where the guest has them:
# the NAND faults and the concurrent writers.
result=0
sh /lib/kernel-tests/run-scenarios.sh /lib/kernel-tests/scenarios || result=1
for extra in nandfaults concurrent; do
    if [ -d "/lib/kernel-tests/$extra" ]; then
        sh /lib/kernel-tests/run-scenarios.sh "/lib/kernel-tests/$extra" || result=1
    fi
done
# fliprate=READS on the kernel command line: how often nandsim's bit flips are corrected.
if [ -n "${fliprate:-}" ] && [ -f /lib/kernel-tests/flip-rate.sh ]; then
    sh /lib/kernel-tests/flip-rate.sh "$fliprate"
fi
# trace=1 on the kernel command line: the driver's requests during a set, per lock state.
if [ "${trace:-}" = 1 ] && [ -f /lib/kernel-tests/trace-requests.sh ]; then
    sh /lib/kernel-tests/trace-requests.sh
fi
verdict $result
