#!/usr/bin/env bash
# scripts/perf-report.sh [--rev REV] [-o REPORT]
# scripts/perf-report.sh --compare BEFORE AFTER
# scripts/perf-report.sh --check-readme | --write-readme
#
# The cost of each command on the reference workload, on a simulated board, and what it would take
# on the board itself. The workload: 100 variables (about 4 KB of records, benchmarks/reference-env.txt,
# with a kernel command line of 300+ bytes) in both copies of /dev/mtd7 (NAND, 128 KiB copies) and
# of /dev/env (SPI NOR, 64 KiB copies).
#
# For print all, print one, set and copy, built as the board ships it (Release) with the dynamic
# link and with libstdc++ linked statically (the C library stays dynamic, so that the flash
# simulator can be preloaded), it measures instructions (callgrind; with and without the
# simulator's share), peak RSS (on the simulated board, and on the kernel's own MTD drivers in a
# qemu guest), system calls (strace) and flash traffic per chip (the simulator's log), and turns
# them into board time by the cost model of scripts/perf/costmodel.py. It also measures SerialFlash
# writes of a 5,000-byte and a 64 KiB bootstrap and a 320 KiB U-Boot image (tests/kernel/sftransfer.cpp
# against the library of the build measured): their flash traffic per chip, the read-back of the
# written image within the reads, and their board time by the same model. Each piece is a module of
# scripts/perf/ (main.py lists them).
#
# The Markdown report goes to standard output and to REPORT (default: build-perf/perf-report.md).
# Beside it, in build-perf/runs/ (with --rev: build-perf/rev-<commit>/runs/), each run's standard
# output, standard error (banner line removed), exit status and request log, so that two builds
# can be compared byte for byte and request for request; and figures.tsv, the main figures of each
# command as tab-separated values with named columns, and serialflash.tsv, those of each SerialFlash
# write (runs named serialflash-*).
#
# --rev REV measures the tool and the simulator built from revision REV (checked out in a temporary
# git worktree under the build folder), with the baseline programs, the workload and these scripts
# of the working tree, so that tables before and after a change are measured alike. Its builds and
# runs go to build-perf/rev-<commit>/. The instruction counts include the C library's work for the
# simulator, which depends a little on the length of the build folder's path: compare revisions
# measured in the same folder.
#
# --compare BEFORE AFTER prints, per command, what the change between two revisions saved: bytes
# read and programmed, erase requests, instructions without the simulator and board time; and the
# same of each SerialFlash write, when both revisions were measured with them.
#
# --check-readme fails when the README's table of the cost model is not the one costmodel.py gives;
# --write-readme rewrites it.
#
# Nothing here asserts a figure: the targets are printed beside the table, met or not. The script
# fails only when a tool is missing, a build fails or the workload is not what it should be.
#
# Environment: PERF_BUILD_DIR (default build-perf), PERF_LINKS (default "dynamic static-libstdc++"),
# PERF_RSS_RUNS (default 3), PERF_VM (default 1; 0 leaves the guest out), PERF_VM_TIMEOUT (seconds
# the guest may run, default 300), BOOTVARCTL_KERNEL_CACHE and BOOTVARCTL_KERNEL_PACKAGE as for
# scripts/kernel-tests.sh (by default the kernel already unpacked in its cache is used, so that
# nothing is downloaded).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The measured programs inherit this shell's environment unchanged, and their instruction counts
# depend on it (the dynamic loader and the C library read all of it): so the interpreter is started
# as a child, not with exec (which would lower SHLVL), Debian's python3 is preferred to a python3 on
# PATH that may be a wrapper adding variables of its own (a version manager's shim), and Python is
# kept from adding LC_CTYPE to the environment under the C locale (main.py drops the variable that
# asks it to).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
PYTHONCOERCECLOCALE=0 "$python" -B scripts/perf/main.py "$0" "$@"
