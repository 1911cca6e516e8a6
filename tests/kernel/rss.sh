#!/bin/busybox sh
# shellcheck shell=dash
# /init of the memory guest (scripts/kernel-tests.sh mtd-rss): the peak RSS of each command of
# scripts/perf-report.sh on the kernel's own MTD drivers, with a fully static tool and no flash
# simulator. The board is the one of the mtd guest (tests/kernel/init.sh): mtdram as the SPI NOR
# flash with /dev/env on its sectors 6 and 7, nandsim's partitions as /dev/environment, /dev/mtd1
# and /dev/mtd7.
#
# 1. The reference workload, made by the tool as perf-report.sh makes it on the simulated board:
#    every line of reference-env.txt set on /dev/mtd7 one at a time, then the environment copied
#    onto /dev/mtd7 and twice onto /dev/env; both copies of each device must then be valid and hold
#    every variable.
# 2. The contents of /dev/mtd7 and /dev/env are kept (dd) and, before every measured run, put back
#    (erase, dd, checksums compared), so that each run starts from the same flash.
# 3. Each program runs RUNS times (rss_runs= on the kernel command line, default 3) under peakrss
#    with address-space randomisation off, its standard streams on /dev/null, as perf-report.sh
#    runs it; every run must exit with status 0.
#
# Console lines for the host (scripts/perf-report.sh reads them):
#   rss|NAME|PEAK|MAXRSS|FILE DATA STACK ANON|RUNS
# PEAK and MAXRSS are the medians in KiB of peakrss's figures (the peak of the mapped pages, and the
# kernel's ru_maxrss); FILE DATA STACK ANON where the pages of the median run's peak lie (the
# executable's code and constants, its data and heap, the stack, other anonymous mappings); RUNS
# the run-by-run "peak/maxrss/samples". Then "guest: verdict N" (0 measured, 1 the workload or a run was not what it
# should be, 2 set-up failure) and qemu's exit port.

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

fail() {
    echo "guest: $*"
    verdict 1
}

for n in null zero console; do
    cp -a "/kdev/$n" /dev/ || die "no /kdev/$n"
done

. /lib/kernel-tests/board.sh

mtdram_board || die "mtdram and nandsim as the board's flash"
echo "guest: kernel $(uname -r), flash ready after $(cut -d" " -f1 /proc/uptime) s"

work=/tmp/rss
mkdir -p "$work"
tab=$(printf '\t')

# --- 1. The reference workload ---------------------------------------------------------------------
nvars=0
while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] || continue
    bootvarctl /dev/mtd7 "${line%%=*}" "${line#*=}" >/dev/null 2>"$work/setup.err" || {
        cat "$work/setup.err"
        fail "setting ${line%%=*} on /dev/mtd7 failed"
    }
    nvars=$((nvars + 1))
done </lib/kernel-tests/reference-env.txt
for target in /dev/mtd7 /dev/env /dev/env; do
    bootvarctl /dev/mtd7 "$target" >/dev/null 2>"$work/setup.err" || {
        cat "$work/setup.err"
        fail "copy of /dev/mtd7 onto $target failed"
    }
done
for dev in /dev/mtd7 /dev/env; do
    bootvarctl "$dev" >/dev/null 2>"$work/check.err" || true
    valid=$(grep -c "^Env[01]${tab}CRC: ok${tab}" "$work/check.err")
    vars=$(sed -n '/^CRC check: ok$/,$p' "$work/check.err" | grep -c '=')
    if [ "$valid" != 2 ] || [ "$vars" != "$nvars" ]; then
        cat "$work/check.err"
        fail "$dev does not hold the workload in both copies ($valid valid, $vars variables)"
    fi
done
echo "guest: reference workload: $nvars variables in both copies of /dev/mtd7 and /dev/env"

# --- 2. Keeping and restoring the flash ----------------------------------------------------------
dd if=/dev/mtd7 of="$work/mtd7.img" bs=2048 2>/dev/null || die "reading /dev/mtd7"
dd if=/dev/env of="$work/env.img" bs=65536 2>/dev/null || die "reading /dev/env"
kthelper sums /dev/mtd7 /dev/env >"$work/reference.sums" || die "checksums"
echo "guest: reference flash: $(cut -d' ' -f2 "$work/reference.sums" | tr '\n' ' ')"

restore() {
    kthelper erase /dev/mtd7 0 0x100000 >/dev/null || die "erasing /dev/mtd7"
    dd if="$work/mtd7.img" of=/dev/mtd7 bs=2048 2>/dev/null || die "writing /dev/mtd7"
    kthelper erase /dev/env 0 0x20000 >/dev/null || die "erasing /dev/env"
    dd if="$work/env.img" of=/dev/env bs=65536 2>/dev/null || die "writing /dev/env"
    kthelper sums /dev/mtd7 /dev/env >"$work/now.sums" || die "checksums"
    cmp -s "$work/reference.sums" "$work/now.sums" || {
        cat "$work/reference.sums" "$work/now.sums"
        die "the flash did not come back to the reference state"
    }
}

# --- 3. The measurements ---------------------------------------------------------------------------
echo 0 >/proc/sys/kernel/randomize_va_space || die "cannot turn address-space randomisation off"
runs=${rss_runs:-3}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# measure NAME COMMAND...: the figures of RUNS runs, each from the reference flash.
measure() {
    name=$1
    shift
    : >"$work/peak"
    : >"$work/maxrss"
    each=""
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        restore
        rm -f "$work/run"
        peakrss "$work/run" "$@" >/dev/null 2>&1 </dev/null || true
        [ -s "$work/run" ] || fail "$name: peakrss gave no figures"
        read -r peak maxrss samples status file data stack anon <"$work/run"
        peak=${peak#peak=}
        maxrss=${maxrss#maxrss=}
        samples=${samples#samples=}
        status=${status#status=}
        parts="${file#file=} ${data#data=} ${stack#stack=} ${anon#anon=}"
        [ "$status" = 0 ] || fail "$name: exit status $status"
        # The pages of the peak, counted mapping by mapping, must add up to it.
        [ "$(echo "$parts" | awk '{ print $1 + $2 + $3 + $4 }')" = "$peak" ] \
            || fail "$name: the mappings at the peak ($parts) do not add up to $peak KiB"
        echo "$peak $parts" >>"$work/peak"
        echo "$maxrss" >>"$work/maxrss"
        each="$each${each:+ }$peak/$maxrss/$samples"
    done
    sort -n "$work/peak" | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }' >"$work/median"
    read -r peak parts <"$work/median"
    echo "rss|$name|$peak|$(median <"$work/maxrss")|$parts|$each"
}

# The programs of scripts/perf-report.sh: the one-line program, the reads of /dev/env's copies, and
# its eight commands.
measure "one line to std::cerr" cerr_line
measure "reads of /dev/env's two copies" read_copies
measure "print all /dev/mtd7" bootvarctl /dev/mtd7
measure "print one /dev/mtd7" bootvarctl /dev/mtd7 bootargs
measure "set /dev/mtd7" bootvarctl /dev/mtd7 bootdelay 5
measure "copy /dev/mtd7 to /dev/env" bootvarctl /dev/mtd7 /dev/env
measure "print all /dev/env" bootvarctl /dev/env
measure "print one /dev/env" bootvarctl /dev/env bootargs
measure "set /dev/env" bootvarctl /dev/env bootdelay 5
measure "copy /dev/env to /dev/mtd7" bootvarctl /dev/env /dev/mtd7
verdict 0
