#!/usr/bin/env bash
# Builds everything and runs every test suite. With arguments, runs only the
# named stages (plain asan cross fuzz kernel perf). Build folders: build/
# (plain, warnings as errors), build-asan/ (AddressSanitizer and
# UndefinedBehaviorSanitizer), build-cross/, build-fuzz/, build-vm/, build-perf/.
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name="test"
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
jobs=$(nproc 2>/dev/null || echo 2)

# The suite, warnings as errors, the shell linter over every script and the formatter over
# every C and C++ source.
stage_plain() {
    cmake -S . -B build -DBOOTVARCTL_WERROR=ON
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs"
    local scripts=(scripts/*.sh scripts/simboard tests/kernel/*.sh)
    shellcheck -S warning "${scripts[@]}"
    echo "shellcheck: ${#scripts[@]} scripts clean"
    # The C and C++ sources as .clang-format lays them out.
    local sources
    mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
    clang-format --dry-run -Werror "${sources[@]}"
    echo "clang-format: ${#sources[@]} sources clean"
}

stage_asan() {
    cmake -S . -B build-asan -DBOOTVARCTL_WERROR=ON -DBOOTVARCTL_SANITIZE="address;undefined" \
        -DCMAKE_BUILD_TYPE=Debug
    cmake --build build-asan -j "$jobs"
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

# The test suite for 32-bit ARM under qemu-arm, the 64-bit ARM build, the
# install layout, the stripped sizes and the armhf build on an ARM kernel.
stage_cross() { scripts/cross-test.sh; }

# libFuzzer on the image reader and on saving, a fixed number of inputs per target from a fixed
# seed (about a minute each), so that the verdict does not follow the machine's speed.
stage_fuzz() { scripts/fuzz.sh; }

# The tool on the Linux kernel's own MTD drivers, in qemu guests: mtdram and
# nandsim on x86-64, and the SPI NOR stack of an ARM board.
stage_kernel() { scripts/kernel-tests.sh; }

# Instructions, memory, system calls and flash traffic of each command; a
# report, not a pass/fail test.
stage_perf() { scripts/perf-report.sh; }

all_stages=(plain asan cross fuzz kernel perf)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")

scripts/setup.sh
run_stages stage "all stages" "${stages[@]}"
