#!/usr/bin/env bash
# Builds everything and runs every test suite. With arguments, runs only the
# named stages (plain asan cross package fuzz kernel perf). Build folders: build/
# (plain, warnings as errors), build-asan/ (AddressSanitizer and
# UndefinedBehaviorSanitizer), build-cross/, build-package/, build-fuzz/,
# build-vm/, build-perf/.
#
# Every build here asks for the tests (-DBOOTVARCTL_TESTS=ON): a machine without
# GoogleTest fails, instead of passing with no tests.
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name="test"
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
jobs=$(nproc 2>/dev/null || echo 2)

# The suite, warnings as errors, the shell linter over every script and the formatter over
# every C and C++ source. The library is built in both kinds: the tool and the examples link the
# shared one, the tests the archive (the sanitizer stage builds the archive only).
stage_plain() {
    cmake -S . -B build -DBOOTVARCTL_WERROR=ON -DBOOTVARCTL_TESTS=ON -DBUILD_SHARED_LIBS=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
    # The README's cost-model table as scripts/perf/costmodel.py gives it.
    scripts/perf-report.sh --check-readme
}

stage_asan() {
    cmake -S . -B build-asan -DBOOTVARCTL_WERROR=ON -DBOOTVARCTL_TESTS=ON \
        -DBOOTVARCTL_SANITIZE="address;undefined" -DCMAKE_BUILD_TYPE=Debug
    cmake --build build-asan -j "$jobs"
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

# The test suite for 32-bit ARM under qemu-arm, the 64-bit ARM build, the
# install layout, the stripped sizes and the armhf build on an ARM kernel.
stage_cross() { scripts/cross-test.sh; }

# The build that distributions expect (reproducible installs, the shared library and the archive,
# pkg-config and CMake consumers, BUILD_TESTING=OFF), and the armhf builds as OpenEmbedded's recipe
# and Buildroot's package run them.
stage_package() { scripts/package-test.sh; }

# libFuzzer on the image reader and on saving, a fixed number of inputs per target from a fixed
# seed (about a minute each), so that the verdict does not follow the machine's speed.
stage_fuzz() { scripts/fuzz.sh; }

# The tool on the Linux kernel's own MTD drivers, in qemu guests: mtdram and
# nandsim on x86-64, and the SPI NOR stack of an ARM board.
stage_kernel() { scripts/kernel-tests.sh; }

# Instructions, memory, system calls and flash traffic of each command; a
# report, not a pass/fail test.
stage_perf() { scripts/perf-report.sh; }

all_stages=(plain asan cross package fuzz kernel perf)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")

scripts/setup.sh
run_stages stage "all stages" "${stages[@]}"
