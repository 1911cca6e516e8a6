#!/bin/sh
# flip-rate.sh READS: how often nandsim with bitflips=1 flips a bit that the ECC corrects, per
# page read, measured with the kernel's own ECC counters (kthelper eccstats). A measurement
# printed to the console, not a check; the mtd and nand-arm guests run it when the kernel
# command line has fliprate=READS. The figures are what the bound of the bit-flip scenario
# (nandfaults/20-bitflips-reads.scn) is computed from:
#   1. every page of /dev/mtd7 written, READS reads of the whole partition: the rate per page read;
#   2. the layout of the scenario (the two copies written, the rest erased), READS reads of the
#      whole partition: how many reads count no correction at all;
#   3. /dev/mtd1 erased throughout: nandsim flips bits only in pages that hold data.
set -u
reads=${1:-1000}
. /lib/kernel-tests/board.sh
echo "fliprate: nandsim bitflips=1, $reads reads per figure"
nandsim_load bitflips=1 || exit 1
kthelper image /dev/mtd7 0 0x100000 1 fill=0x5a flips=all-pages || exit 1
kthelper eccstats /dev/mtd7 0 0x100000 "$reads" | sed 's/^/fliprate: all pages written: /'
kthelper erase /dev/mtd7 0 0x100000 &&
    kthelper image /dev/mtd7 0x60000 0x20000 5 bootdelay=3 &&
    kthelper image /dev/mtd7 0xc0000 0x20000 4 bootdelay=2 || exit 1
kthelper eccstats /dev/mtd7 0 0x100000 "$reads" | sed 's/^/fliprate: two copies written: /'
kthelper eccstats /dev/mtd1 0 0x100000 "$reads" | sed 's/^/fliprate: erased: /'
# The board as the scenarios expect it: nandsim without faults.
nandsim_load
