#!/usr/bin/env bash
# Builds bootvarctl and the flash simulator, then runs the tool on a simulated
# board kept in sim-board/ (erased on first use; delete the folder to start
# again). With arguments, runs just: bootvarctl ARGS... on that board.
# Installs (as root) only what that needs: a compiler, CMake and GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name=try
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
board=${BOARD_DIR:-sim-board}

ensure_packages cmake g++ make libgtest-dev libgmock-dev
cmake -S . -B build -DBOOTVARCTL_WERROR=ON >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target bootvarctl flashsim >/dev/null
tool() {
    echo "\$ bootvarctl $*"
    BUILD_DIR=build scripts/simboard "$board" build/tool/bootvarctl "$@" || echo "(exit status $?)"
    echo
}

if [ $# -gt 0 ]; then
    BUILD_DIR=build exec scripts/simboard "$board" build/tool/bootvarctl "$@"
fi

fresh=
[ -d "$board" ] || fresh=1
echo "Simulated board in $board/ (NAND: /dev/environment /dev/mtd1 /dev/mtd7; SPI NOR: /dev/spi_m25p40, /dev/env = its sectors 6 and 7)"
echo
tool /dev/env
if [ -n "$fresh" ]; then
    tool /dev/env bootdelay 3
    tool /dev/env bootargs "console=ttyS0,115200 root=/dev/mmcblk0p2 rw"
    tool /dev/env /dev/mtd7
fi
tool /dev/mtd7
printf '$ bootvarctl /dev/mtd7 bootargs   (standard output only)\n'
BUILD_DIR=build scripts/simboard "$board" build/tool/bootvarctl /dev/mtd7 bootargs 2>/dev/null || true
printf '\n'
