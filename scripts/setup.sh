#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need, when they are
# missing. Safe to run again; does nothing when everything is there.
set -euo pipefail
lib_name=setup
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

packages=(
    cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev
    shellcheck clang-format git         # the linters and the formatter check (stage plain)
    clang libclang-rt-14-dev            # fuzzing (libFuzzer)
    valgrind strace time python3        # performance report
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user   # board builds, ARM tests
    ninja-build pkgconf python3         # the build systems' builds (scripts/package-test.sh)
    qemu-system-x86 qemu-system-arm kmod cpio xz-utils        # kernel-driver tests
)
ensure_packages "${packages[@]}"
