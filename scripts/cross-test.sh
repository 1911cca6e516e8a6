#!/usr/bin/env bash
# Board builds. Cross-compiles for 32-bit ARM (armhf) and 64-bit ARM (arm64) with Debian's cross
# toolchains and warnings as errors, runs the whole test suite on the armhf build under user-mode
# emulation (qemu-arm), installs a board build the way an embedded build system does and checks the
# layout, and reports the stripped size of the tool for each link mode.
#
#   scripts/cross-test.sh                 every stage: armhf arm64 install sizes vm
#   scripts/cross-test.sh armhf sizes     only the stages named
#   scripts/cross-test.sh arm64-test      the arm64 build with its tests, run under qemu-aarch64
#                                         (not among the default stages)
#
# Stage vm boots a 32-bit ARM kernel under qemu-system-arm and runs the fully static armhf build on
# the kernel's NAND driver, with the NAND scenarios of tests/kernel (scripts/kernel-tests.sh nand-arm).
#
# Build folders, all under build-cross/:
#   armhf/, arm64/        the cross builds (tests included for armhf)
#   gtest-<arch>/         GoogleTest built for the target from the distribution's sources
#   board-<arch>/         board builds (Release, installed to /usr, no tests)
#   stage-<arch>/         DESTDIR of the board build's install
#   consumer-<arch>/      a small program built against the staged install
#   sizes/, sizes.md      the stripped binaries of each link mode, and their sizes as a Markdown table
#   vm-armhf/             the static armhf tool and the ARM guests (nand-arm-guest/, spinor-guest/)
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name=cross-test
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
src=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
out=build-cross
mkdir -p "$out"

triplet_of() { case "$1" in armhf) echo arm-linux-gnueabihf ;; arm64) echo aarch64-linux-gnu ;; esac; }
qemu_of() { case "$1" in armhf) echo qemu-arm ;; arm64) echo qemu-aarch64 ;; esac; }
toolchain_of() { echo "$src/cmake/$(triplet_of "$1").cmake"; }

# GoogleTest for the target, built from /usr/src/googletest (package googletest) with the same
# toolchain file; the tests' find_package(GTest) finds it through CMAKE_FIND_ROOT_PATH.
gtest_for() {
    local arch=$1
    local dir=$out/gtest-$arch
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    if [ "$(cat "$dir/prefix/version" 2>/dev/null)" != "$version" ]; then
        rm -rf "$dir"
        cmake -S /usr/src/googletest -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
                    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$src/$dir/prefix" >"$dir.log" 2>&1 \
            || { cat "$dir.log"; exit 1; }
        cmake --build "$dir/build" -j "$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
        cmake --install "$dir/build" >>"$dir.log" 2>&1
        echo "$version" >"$dir/prefix/version"
    fi
    echo "$src/$dir/prefix"
}

# configure_cross ARCH DIR [cmake options...]: a cross build with warnings as errors.
configure_cross() {
    local arch=$1 dir=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" -DBOOTVARCTL_WERROR=ON "$@"
}

# The whole suite on ARM code: CTest runs every test program under the toolchain file's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR), and the test harness runs bootvarctl under the same command line
# with the flash simulator preloaded inside the emulated process.
suite_for() {
    local arch=$1 gtest
    gtest=$(gtest_for "$arch")
    configure_cross "$arch" "$out/$arch" -DBOOTVARCTL_TESTS=ON -DCMAKE_FIND_ROOT_PATH="$gtest"
    cmake --build "$out/$arch" -j "$jobs"
    ctest --test-dir "$out/$arch" --output-on-failure -j "$jobs"
}

stage_armhf() { suite_for armhf; }
stage_arm64-test() { suite_for arm64; }

stage_arm64() {
    configure_cross arm64 "$out/arm64" -DBOOTVARCTL_TESTS=OFF
    cmake --build "$out/arm64" -j "$jobs"
}

# A board build as an embedded build system runs it: Release, installed to /usr below a DESTDIR.
# Checks that the tool, the library, its headers, its CMake package and pkg-config files and the
# manual page land where they are documented, then builds a small program of the board against the
# staged tree (found through the sysroot, as the build systems do) and runs it under the emulator.
install_for() {
    local arch=$1 triplet board stage libdir
    triplet=$(triplet_of "$arch")
    board=$out/board-$arch
    stage=$src/$out/stage-$arch
    configure_cross "$arch" "$board" -DBOOTVARCTL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
                                    -DCMAKE_INSTALL_PREFIX=/usr -DBOOTVARCTL_LINK=dynamic >/dev/null
    cmake --build "$board" -j "$jobs"
    rm -rf "$stage"
    DESTDIR=$stage cmake --install "$board" >/dev/null
    libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$board/CMakeCache.txt")
    local expected=(
        usr/bin/bootvarctl
        "usr/$libdir/libbootenv.a"
        usr/include/bootenv/DeviceLock.h
        usr/include/bootenv/EnvTransaction.h
        usr/include/bootenv/Environment.h
        usr/include/bootenv/SerialFlash.h
        usr/include/bootenv/SignalHold.h
        usr/include/bootenv/sector_protect.h
        "usr/$libdir/cmake/bootenv/bootenvConfig.cmake"
        "usr/$libdir/cmake/bootenv/bootenvConfigVersion.cmake"
        "usr/$libdir/pkgconfig/bootenv.pc"
        usr/share/man/man1/bootvarctl.1
    )
    local f absent=0
    for f in "${expected[@]}"; do
        [ -f "$stage/$f" ] || { echo "install: missing $f" >&2; absent=1; }
    done
    (cd "$stage" && find . -type f | sort | sed 's|^\./|  /|')
    [ $absent -eq 0 ]
    "$triplet-readelf" -h "$stage/usr/bin/bootvarctl" |
        grep -Eq "Machine: +$(case $arch in armhf) echo 'ARM$' ;; arm64) echo 'AArch64$' ;; esac)"

    local consumer=$out/consumer-$arch
    rm -rf "$consumer"
    mkdir -p "$consumer/src"
    cat >"$consumer/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(board_program CXX)
find_package(bootenv 0.1 REQUIRED)
add_executable(board_program main.cpp)
target_link_libraries(board_program PRIVATE bootenv::bootenv)
EOF
    cat >"$consumer/src/main.cpp" <<'EOF'
#include <Environment.h>
#include <SerialFlash.h>
int main() { return Environment::getDevice("/dev/env") == Environment::SerialEnv ? 0 : 1; }
EOF
    cmake -S "$consumer/src" -B "$consumer/build" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
                -DCMAKE_FIND_ROOT_PATH="$stage" >/dev/null
    cmake --build "$consumer/build" >/dev/null
    "$(qemu_of "$arch")" -L "/usr/$triplet" "$consumer/build/board_program"
    echo "install: layout as documented; a board program found and linked bootenv::bootenv ($arch)"
}

stage_install() { install_for armhf; install_for arm64; }

# The stripped size of the tool for each target and link mode (Release build). Every binary is run
# once under the emulator without arguments: it must print the usage text and exit with 255.
stage_sizes() {
    local report=$out/sizes.md arch mode
    local -A size needed
    for arch in armhf arm64; do
        local triplet board
        triplet=$(triplet_of "$arch")
        board=$out/board-$arch
        for mode in dynamic static-libstdc++ static; do
            configure_cross "$arch" "$board" -DBOOTVARCTL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
                                            -DCMAKE_INSTALL_PREFIX=/usr -DBOOTVARCTL_LINK="$mode" >/dev/null
            cmake --build "$board" -j "$jobs" --target bootvarctl >/dev/null
            local bin=$out/sizes/$arch-$mode/bootvarctl
            mkdir -p "$(dirname "$bin")"
            "$triplet-strip" -o "$bin" "$board/tool/bootvarctl"
            size[$arch,$mode]=$(stat -c %s "$bin")
            needed[$arch,$mode]=$("$triplet-readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
                                                        paste -sd ' ' -)
            local status=0
            "$(qemu_of "$arch")" -L "/usr/$triplet" "$bin" >"$bin.out" 2>/dev/null || status=$?
            if [ $status -ne 255 ] || ! grep -q '^Usage: $' "$bin.out"; then
                echo "sizes: $arch $mode: the binary did not print its usage text (status $status)" >&2
                exit 1
            fi
        done
    done
    {
        echo "| link mode (\`BOOTVARCTL_LINK\`) | armhf | arm64 | shared libraries needed (armhf) |"
        echo "|---|---:|---:|---|"
        for mode in dynamic static-libstdc++ static; do
            printf '| `%s` | %s | %s | %s |\n' "$mode" "${size[armhf,$mode]}" "${size[arm64,$mode]}" \
                          "${needed[armhf,$mode]:-none}"
        done
    } >"$report"
    echo "Stripped size of bootvarctl in bytes (Release, $("$(triplet_of armhf)-g++" -dumpfullversion)):"
    cat "$report"
}

stage_vm() { scripts/kernel-tests.sh nand-arm; }

all_stages=(armhf arm64 install sizes vm)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")

ensure_packages cmake make g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user googletest
run_stages "cross stage" "cross stages" "${stages[@]}"
