# shellcheck shell=dash
# Sourced by the guest's /init and by scenario set-ups (. /lib/kernel-tests/board.sh): makes
# the board's device nodes for the kernel's MTD devices and (re)loads nandsim.

# The char device of the MTD device whose sysfs name is $2 (or its read-only
# node when $3 is "ro") becomes node $1.
mtdnode() {
    for d in /sys/class/mtd/mtd*; do
        case "$d" in *ro) continue ;; esac
        [ "$(cat "$d/name")" = "$2" ] || continue
        [ "${3:-}" = ro ] && d="${d}ro"
        devno=$(cat "$d/dev")
        mknod "$1" c "${devno%%:*}" "${devno##*:}" || return 1
        return 0
    done
    echo "no MTD device named '$2'" >&2
    return 1
}

# Loads nandsim as the board's NAND: a 4 MiB chip (128 KiB blocks, 2 KiB pages,
# 64 B OOB) in four partitions of 1 MiB, /dev/environment, /dev/mtd1, /dev/mtd7
# and /dev/nandspare, and /dev/mtd7ro. Extra module parameters (badblocks=,
# bitflips=, gravepages=) are passed on. A loaded nandsim is unloaded first: its
# flash starts erased again.
# shellcheck disable=SC2120  # the scenarios that reload it pass the parameters
nandsim_load() {
    if grep -q '^nandsim ' /proc/modules; then
        rm -f /dev/environment /dev/mtd1 /dev/mtd7 /dev/nandspare /dev/mtd7ro
        rmmod nandsim || return 1
    fi
    modprobe nandsim id_bytes=0x20,0xa1,0x00,0x15 overridesize=5 parts=8,8,8 "$@" || return 1
    mtdnode /dev/environment "NAND simulator partition 0" &&
        mtdnode /dev/mtd1 "NAND simulator partition 1" &&
        mtdnode /dev/mtd7 "NAND simulator partition 2" &&
        mtdnode /dev/nandspare "NAND simulator partition 3" &&
        mtdnode /dev/mtd7ro "NAND simulator partition 2" ro
}

# Partitions the SPI NOR node /dev/spi_m25p40 as the board does: /dev/env over
# sectors 6 and 7, /dev/norspare over sectors 4 and 5.
nor_partitions() {
    kthelper addpart /dev/spi_m25p40 env 0x60000 0x20000 &&
        kthelper addpart /dev/spi_m25p40 norspare 0x40000 0x20000 &&
        mtdnode /dev/env env &&
        mtdnode /dev/norspare norspare
}

# The flash of the x86-64 guests: mtdram as the SPI NOR chip (512 KiB in 64 KiB
# sectors, /dev/spi_m25p40) partitioned as the board, nandsim as the NAND.
mtdram_board() {
    modprobe mtdram total_size=512 erase_size=64 &&
        mtdnode /dev/spi_m25p40 "mtdram test device" &&
        nor_partitions &&
        nandsim_load
}
