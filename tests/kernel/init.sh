#!/bin/busybox sh
# /init of the kernel-driver test guest: loads the kernel's own MTD drivers,
# lays out the board's flash under the board's device names, runs the
# scenarios and hands the verdict to qemu (isa-debug-exit) before powering off.
#
# The board as the tool sees it:
#   /dev/spi_m25p40   mtdram, 512 KiB, 64 KiB erase blocks (the SPI NOR flash)
#   /dev/env          its sectors 6 and 7 (partition added with BLKPG)
#   /dev/norspare     its sectors 4 and 5, a device to open by path
#   /dev/environment, /dev/mtd1, /dev/mtd7
#                     nandsim partitions 0 to 2, 1 MiB each, 128 KiB blocks, 2 KiB pages
#   /dev/nandspare    nandsim partition 3, a NAND device to open by path
#   /dev/mtd7ro       the read-only node of the /dev/mtd7 partition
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

verdict() {
    sync
    echo "guest: verdict $1 after $(cut -d" " -f1 /proc/uptime) s"
    kthelper exit "$1"
    poweroff -f
}

die() {
    echo "guest: $*"
    verdict 2
}

for n in null zero console; do
    cp -a "/kdev/$n" /dev/ || die "no /kdev/$n"
done

# The char device of the MTD device whose sysfs name is $2 (or its read-only
# node when $3 is "ro") becomes node $1.
mtdnode() {
    for d in /sys/class/mtd/mtd*; do
        case "$d" in *ro) continue ;; esac
        [ "$(cat "$d/name")" = "$2" ] || continue
        [ "$3" = ro ] && d="${d}ro"
        devno=$(cat "$d/dev")
        mknod "$1" c "${devno%%:*}" "${devno##*:}" || die "mknod $1"
        return 0
    done
    die "no MTD device named '$2'"
}

modprobe mtdram total_size=512 erase_size=64 || die "modprobe mtdram"
mtdnode /dev/spi_m25p40 "mtdram test device"
kthelper addpart /dev/spi_m25p40 env 0x60000 0x20000 || die "BLKPG env"
kthelper addpart /dev/spi_m25p40 norspare 0x40000 0x20000 || die "BLKPG norspare"
mtdnode /dev/env env
mtdnode /dev/norspare norspare

modprobe nandsim id_bytes=0x20,0xa1,0x00,0x15 overridesize=5 parts=8,8,8 || die "modprobe nandsim"
mtdnode /dev/environment "NAND simulator partition 0"
mtdnode /dev/mtd1 "NAND simulator partition 1"
mtdnode /dev/mtd7 "NAND simulator partition 2"
mtdnode /dev/nandspare "NAND simulator partition 3"
mtdnode /dev/mtd7ro "NAND simulator partition 2" ro

echo "guest: kernel $(uname -r), flash ready after $(cut -d" " -f1 /proc/uptime) s"
if sh /lib/kernel-tests/run-scenarios.sh /lib/kernel-tests/scenarios; then
    verdict 0
fi
verdict 1
