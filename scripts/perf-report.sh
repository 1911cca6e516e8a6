#!/usr/bin/env bash
# scripts/perf-report.sh [--rev REV] [-o REPORT]
#
# The cost of each command on the reference workload, on a simulated board, and what it would take
# on the board itself. The workload: 100 variables (about 4 KB of records, benchmarks/reference-env.txt,
# with a kernel command line of 300+ bytes) in both copies of /dev/mtd7 (NAND, 128 KiB copies) and
# of /dev/env (SPI NOR, 64 KiB copies).
#
# For print all, print one, set and copy, built as the board ships it (Release) with the dynamic
# link and with libstdc++ linked statically (the C library stays dynamic, so the flash simulator
# can be preloaded), it measures
#   instructions      valgrind --tool=callgrind, the whole process with the simulator preloaded
#                     (dynamic loader, C++ start-up and the simulator's own share included); the
#                     same without the functions of libflashsim.so (callgrind gives every
#                     function's own cost to the object it lies in), the figure of the targets and
#                     of the estimate; and without all that runs inside the calls into the
#                     simulator (its C library calls too: allocations, copies, file calls), a lower
#                     bound. Deterministic for the same binary and inputs
#   memset            the part of those instructions spent in the C library's memset (see below)
#   peak RSS          /usr/bin/time -v, maximum resident set size, median of PERF_RSS_RUNS runs
#                     with address-space randomisation off (setarch -R) where the system allows it,
#                     beside that of a one-line program writing to std::cerr (benchmarks/baseline),
#                     built the same way and run the same way in the same run, and that of
#                     read_copies (benchmarks/baseline), which makes only the flash requests of a
#                     print on /dev/env (both copies read) and then writes that line
#   system calls      strace -f -c, the simulator's own file work included
#   flash             per chip (the NAND partitions; the SPI NOR behind /dev/env and
#                     /dev/spi_m25p40): bytes read and programmed, erase, lock and unlock requests,
#                     all from the simulator's ops.log of the run
#   board time        an estimate from the flash traffic and the instructions, by the cost model
#                     below
# Every run starts from the same copy of the board.
#
# On the simulated board the peak RSS carries the simulator (its records, its stack frames, the C
# library's code its stdio touches), as read_copies shows. So the peak RSS is also measured without
# it, on the kernel's own MTD drivers: scripts/kernel-tests.sh mtd-rss boots the x86-64 guest of the
# kernel tests (mtdram, nandsim) with the tool and the programs of benchmarks/baseline built fully
# static (Release, the same compiler), makes the same workload there with the tool and measures each
# program PERF_RSS_RUNS times from the same flash (tests/kernel/rss.sh, tests/kernel/peakrss.c).
# Without qemu-system-x86_64 or the x86-64 kernel in the kernel tests' cache the report says so and
# goes on; so it does when the guest gives no verdict in time. The Markdown report goes to standard output and
# to REPORT (default: build-perf/perf-report.md). Beside it, in build-perf/runs/ (with --rev:
# build-perf/rev-<commit>/runs/), each run's standard output, standard error (banner line removed),
# exit status and ops.log, so that two builds can be compared byte for byte and request for request,
# and figures.tsv, the main figures of each command as tab-separated values.
#
# --rev REV measures the tool and the simulator built from revision REV (checked out in a temporary
# git worktree under the build folder), with the baseline program, the workload and this script of
# the working tree, so that tables before and after a change are measured alike. Its builds and
# runs go to build-perf/rev-<commit>/.
#
# Cost model (typical datasheet figures; MB = 10^6 bytes):
#   NAND         read 10 MB/s, counted in whole 2 KiB pages (the chip loads whole pages);
#                program 250 us per 2 KiB page; erase 2 ms per 128 KiB block
#   SPI NOR      (M25P40) read 2.5 MB/s, counted in bytes; program 0.8 ms per 256-byte page, for
#                every page a write touches; erase 0.6 s per 64 KiB sector; 5 ms (one
#                status-register write) per lock or unlock request that reaches the chip
#   CPU          200 M instructions per second, counting the instructions without the simulator
# Requests that never reach a chip cost nothing: a lock, unlock or erase over an empty range (the
# MTD core answers it at once), and every request the kernel refuses (EINVAL, EPERM, the NAND's
# ENOTSUPP for locks, an injected failure of a read, write or erase): it checks them before it
# talks to the chip. A lock or unlock that fails with EIO did reach the chip (the status read-back
# failed) and is costed. A lock or unlock that changes nothing is costed too, though the kernel
# then skips the status-register write (an upper bound; in the reference workload every one
# changes the lock state). A lock-state query (islocked) reads the status register, a transfer of
# two bytes: counted, at no cost. A write or erase that a locked NOR sector ignored is costed as if
# it had been done (an upper bound; the reference workload has none). Opens, closes and MEMGETINFO
# cost nothing.
#
# memset: on x86-64 glibc clears large blocks with `rep stosb`, which callgrind counts as one
# instruction per byte (a 128 KiB clear shows as 131 K); on the board such a clear takes a small
# fraction of that. The memset column shows how much of the count it is.
#
# Nothing here asserts a figure: the targets are printed beside the table, met or not. The script
# fails only when a tool is missing, a build fails or the workload is not what it should be.
#
# --compare BEFORE AFTER prints, per command, what the change between two revisions saved: bytes
# read and programmed, erase requests, instructions without the simulator and board time.
#
# Environment: PERF_BUILD_DIR (default build-perf), PERF_LINKS (default "dynamic static-libstdc++"),
# PERF_RSS_RUNS (default 3), PERF_VM (default 1; 0 leaves the guest out), PERF_VM_TIMEOUT (seconds
# the guest may run, default 300), BOOTVARCTL_KERNEL_CACHE and BOOTVARCTL_KERNEL_PACKAGE as for
# scripts/kernel-tests.sh (by default the kernel already unpacked in its cache is used, so that
# nothing is downloaded).
set -euo pipefail

usage() {
    echo "usage: $0 [--rev REV] [-o REPORT]" >&2
    echo "       $0 --compare BEFORE AFTER" >&2
    exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Messages as "perf-report: ...", failures with exit status 2.
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
out_dir=${PERF_BUILD_DIR:-build-perf}
case $out_dir in
    /*) ;;
    *) out_dir=$root/$out_dir ;;
esac
read -r -a links <<<"${PERF_LINKS:-dynamic static-libstdc++}"
rss_runs=${PERF_RSS_RUNS:-3}
vm=${PERF_VM:-1}
vm_timeout=${PERF_VM_TIMEOUT:-300}
workload=$root/benchmarks/reference-env.txt
jobs=2

rev=""
report=""
compare=()
while [ $# -gt 0 ]; do
    case $1 in
        --rev) [ $# -ge 2 ] || usage; rev=$2; shift 2 ;;
        --compare) [ $# -ge 3 ] || usage; compare=("$2" "$3"); shift 3 ;;
        -o) [ $# -ge 2 ] || usage; report=$2; shift 2 ;;
        -h | --help) usage ;;
        -*) usage ;;
        *) [ -z "$report" ] || usage; report=$1; shift ;;
    esac
done
report=${report:-$out_dir/perf-report.md}
case $report in
    /*) ;;
    *) report=$root/$report ;;
esac

# --compare BEFORE AFTER: what the change from revision BEFORE to revision AFTER saved, per command,
# from the figures of both (each measured first unless build-perf/rev-<commit>/figures.tsv exists).
if [ ${#compare[@]} -eq 2 ]; then
    tsv=()
    for r in "${compare[@]}"; do
        c=$(git rev-parse --verify --quiet "$r^{commit}") || fatal "$r is not a revision"
        c=$(git rev-parse --short "$c")
        if [ ! -f "$out_dir/rev-$c/figures.tsv" ]; then
            "$0" --rev "$c" -o "$out_dir/rev-$c/perf-report.md" >/dev/null
        fi
        tsv+=("$out_dir/rev-$c/figures.tsv")
    done
    echo "Saved by $(git rev-parse --short "${compare[0]}")..$(git rev-parse --short "${compare[1]}") (before → after (saved));"
    echo "instructions without the simulator, board time by the cost model (static libstdc++):"
    echo
    echo "| command | bytes read | bytes programmed | erase requests | instructions | without the simulator's C library calls | board time (ms) |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' '
        function g(v,   t, sign) {
            sign = v < 0 ? "-" : ""
            t = sprintf("%d", v < 0 ? -v : v)
            while (t ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", t)
            return sign t
        }
        function cell(a, b) { return g(a) " → " g(b) " (" g(a - b) ")" }
        function mcell(a, b,   d) {
            d = a - b
            if (d > -0.05 && d < 0.05) d = 0
            return sprintf("%.1f → %.1f (%.1f)", a, b, d)
        }
        FNR == 1 { next }
        NR == FNR { for (i = 2; i <= 7; i++) old[$1, i] = $i; next }
        ($1, 2) in old {
            printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, cell(old[$1, 2], $2), cell(old[$1, 3], $3),
                cell(old[$1, 4], $4), cell(old[$1, 5], $5), cell(old[$1, 6], $6), mcell(old[$1, 7], $7)
        }' "${tsv[0]}" "${tsv[1]}"
    exit 0
fi

for tool in valgrind strace /usr/bin/time cmake git od; do
    command -v "$tool" >/dev/null || fatal "$tool is missing (scripts/setup.sh installs it)"
done

started=$(date +%s)
mkdir -p "$out_dir"

# --- Sources -------------------------------------------------------------------------------------
# The tool and the simulator come from the working tree or from REV (so that a revision is measured
# on the simulator it was tested with); the workload, the baseline program and this script always
# come from the working tree, so that both sides of a comparison are measured alike.
worktree=""
cleanup() {
    if [ -n "$worktree" ]; then
        git -C "$root" worktree remove --force "$worktree" >/dev/null 2>&1 || rm -rf "$worktree"
        git -C "$root" worktree prune >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT
if [ -n "$rev" ]; then
    commit=$(git rev-parse --verify --quiet "$rev^{commit}") || fatal "$rev is not a revision"
    short=$(git rev-parse --short "$commit")
    worktree=$out_dir/src-$short
    rm -rf "$worktree"
    git worktree prune
    git worktree add --detach "$worktree" "$commit" >"$out_dir/worktree.log" 2>&1 \
        || { cat "$out_dir/worktree.log" >&2; fatal "no worktree of $rev"; }
    tool_src=$worktree
    tool_dir=$out_dir/rev-$short
    measured="$short, \"$(git log -1 --format=%s "$commit")\""
else
    tool_src=$root
    tool_dir=$out_dir
    # The report being rewritten does not make the tree measured another one.
    measured=$(git rev-parse --short HEAD 2>/dev/null || echo "this tree")
    if [ -n "$(git status --porcelain --untracked-files=no -- . ":(exclude)${report#"$root"/}" 2>/dev/null)" ]; then
        measured="$measured with uncommitted changes"
    fi
    measured="$measured (working tree)"
fi

# --- Builds --------------------------------------------------------------------------------------
# build SOURCE FOLDER LOGNAME LINK TARGET...
build() {
    local src=$1 dir=$2 log=$3 link=$4
    shift 4
    cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBOOTVARCTL_LINK="$link" \
        -DBOOTVARCTL_WERROR=ON >"$log.configure.log" 2>&1 \
        || { cat "$log.configure.log" >&2; fatal "configuring $dir failed"; }
    cmake --build "$dir" -j "$jobs" --target "$@" >"$log.build.log" 2>&1 \
        || { cat "$log.build.log" >&2; fatal "building $dir failed"; }
}
mkdir -p "$tool_dir"
for link in "${links[@]}"; do
    build "$tool_src" "$tool_dir/$link" "$tool_dir/$link" "$link" bootvarctl flashsim
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tool_dir/$link/CMakeCache.txt")
    compiler_id="$(basename "$compiler") $("$compiler" -dumpfullversion 2>/dev/null || echo "")"
    cmake -S "$root/benchmarks/baseline" -B "$out_dir/baseline-$link" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$compiler" -DBOOTVARCTL_LINK="$link" \
        >"$out_dir/baseline-$link.log" 2>&1 \
        && cmake --build "$out_dir/baseline-$link" >>"$out_dir/baseline-$link.log" 2>&1 \
        || { cat "$out_dir/baseline-$link.log" >&2; fatal "building the one-line program failed"; }
done

# Runs a command on board folder $1 with the simulator of build $link preloaded.
on_board() {
    local board=$1
    shift
    BUILD_DIR=$tool_dir/$link FLASHSIM_FAULTS='' FLASHSIM_EXTRA='' "$root/scripts/simboard" "$board" "$@"
}

# --- The reference board -------------------------------------------------------------------------
# Made by the tool itself: every variable set on /dev/mtd7 one at a time, then the environment
# copied onto /dev/mtd7 (its other copy) and twice onto /dev/env (both of its copies).
runs=$tool_dir/runs
pristine=$tool_dir/board
rm -rf "$pristine" "$runs"
mkdir -p "$pristine" "$runs"
link=${links[0]}
bin=$tool_dir/$link/tool/bootvarctl
nvars=0
while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] || continue
    on_board "$pristine" "$bin" /dev/mtd7 "${line%%=*}" "${line#*=}" >/dev/null 2>"$runs/setup.err" \
        || { cat "$runs/setup.err" >&2; fatal "setting ${line%%=*} failed"; }
    nvars=$((nvars + 1))
done <"$workload"
for target in /dev/mtd7 /dev/env /dev/env; do
    on_board "$pristine" "$bin" /dev/mtd7 "$target" >/dev/null 2>"$runs/setup.err" \
        || { cat "$runs/setup.err" >&2; fatal "copy onto $target failed"; }
done
rm -f "$pristine/ops.log" "$runs/setup.err"
for dev in /dev/mtd7 /dev/env; do
    on_board "$pristine" "$bin" "$dev" >/dev/null 2>"$runs/check.err" || true
    got=$(grep -c '^Env[01]	CRC: ok	' "$runs/check.err" || true)
    vars=$(sed -n '/^CRC check: ok$/,$p' "$runs/check.err" | grep -c '=' || true)
    if [ "$got" != 2 ] || [ "$vars" != "$nvars" ]; then
        cat "$runs/check.err" >&2
        fatal "$dev does not hold the workload in both copies ($got valid, $vars variables)"
    fi
    rm -f "$pristine/ops.log"
done
rm -f "$runs/check.err"
records=$(awk '{ n += length($0) + 1 } END { print n }' "$workload")
board_sum=$(cat "$pristine"/*.img | sha256sum | cut -c1-16)

# --- The commands --------------------------------------------------------------------------------
# name|arguments (split at blanks)
cases=(
    "print all /dev/mtd7|/dev/mtd7"
    "print one /dev/mtd7|/dev/mtd7 bootargs"
    "set /dev/mtd7|/dev/mtd7 bootdelay 5"
    "copy /dev/mtd7 to /dev/env|/dev/mtd7 /dev/env"
    "print all /dev/env|/dev/env"
    "print one /dev/env|/dev/env bootargs"
    "set /dev/env|/dev/env bootdelay 5"
    "copy /dev/env to /dev/mtd7|/dev/env /dev/mtd7"
)

fresh_board() {
    rm -rf "$1"
    cp -a "$pristine" "$1"
}

# Flash figures of an ops.log, one line of "|"-separated fields (see the names in `read` below),
# with the board-time estimate of each kind of request in milliseconds, by the cost model above.
# Log lines: "read PATH 0xS+0xL = N", "write PATH 0xS+0xL = N[ locked]", "erase PATH 0xS+0xL = R",
# "lock"/"unlock"/"islocked" the same as erase; a failed request has N or R "-1 ERRNAME".
flash_figures() {
    awk '
        function hex(s,   i, c, v) {
            v = 0
            s = tolower(s)
            sub(/^0x/, "", s)
            for (i = 1; i <= length(s); i++) {
                c = index("0123456789abcdef", substr(s, i, 1)) - 1
                v = v * 16 + c
            }
            return v
        }
        # Pages of size p touched by n bytes from offset s.
        function pages(s, n, p) { return n > 0 ? int((s + n - 1) / p) - int(s / p) + 1 : 0 }
        {
            nor = ($2 ~ /(^|\/)(env|spi_m25p40)$/)
            split($3, r, "[+]")
            start = hex(r[1])
            len = hex(r[2])
            ok = ($4 == "=" && $5 ~ /^[0-9]+$/)
            n = ok ? $5 + 0 : 0
        }
        $1 == "read" && ok {
            if (nor) { nor_rd += n } else { nand_rd += n; nand_rd_pages += pages(start, n, 2048) }
        }
        $1 == "write" && ok {
            if (nor) { nor_wr += n; nor_wr_pages += pages(start, n, 256) }
            else { nand_wr += n; nand_wr_pages += pages(start, n, 2048) }
        }
        $1 == "erase" && ok && len > 0 {
            if (nor) { nor_er += 1; nor_er_units += len / 65536 }
            else { nand_er += 1; nand_er_units += len / 131072 }
        }
        # A lock request that failed with EIO reached the chip (its status read-back failed).
        ($1 == "lock" || $1 == "unlock") {
            if ((ok || $6 == "EIO") && len > 0 && nor) chip_locks += 1; else idle_locks += 1
        }
        $1 == "islocked" && ok && len > 0 && nor { queries += 1 }
        END {
            read_ms = nand_rd_pages * 2048 / 10e6 * 1000 + nor_rd / 2.5e6 * 1000
            prog_ms = nand_wr_pages * 0.25 + nor_wr_pages * 0.8
            erase_ms = nand_er_units * 2 + nor_er_units * 600
            lock_ms = chip_locks * 5
            printf "%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%.3f|%.3f|%.3f|%.3f\n", \
                nand_rd, nand_wr, nand_er, nor_rd, nor_wr, nor_er, chip_locks, idle_locks, \
                queries, nand_rd + nor_rd, read_ms, prog_ms, erase_ms, lock_ms
        }' "$1"
}

# Instructions of a callgrind profile: the whole process; the simulator's own (the functions of
# libflashsim.so); everything run on the simulator's behalf (the inclusive cost of the calls into
# libflashsim.so from the other objects, which adds the C library's work the simulator asks for:
# its allocations, copies and file calls); and memset's own. A function's own cost is the sum of
# its cost lines that do not follow a "calls=" line (those carry the inclusive cost of a call, to
# the object of the last "cob=", else to the caller's own). Names are compressed: the first
# "(N) name" defines N, a later "(N)" refers to it.
callgrind_figures() {
    awk '
        function ref(s, names,   p, id) {
            if (s !~ /^\([0-9]+\)/) return s
            p = index(s, ")")
            id = substr(s, 2, p - 2)
            if (length(s) > p) names[id] = substr(s, p + 2)
            return id
        }
        function simulator(o) { return obs[o] ~ /libflashsim\.so$/ }
        /^ob=/ { ob = ref(substr($0, 4), obs); cob = ob; next }
        /^fn=/ { fn = ref(substr($0, 4), fns); cob = ob; next }
        /^cob=/ { cob = ref(substr($0, 5), obs); next }
        /^cfn=/ { ref(substr($0, 5), fns); next }
        /^calls=/ { call = 1; next }
        /^[0-9+*-]/ {
            if (call) {
                if (simulator(cob) && !simulator(ob)) on_behalf += $2
                call = 0
                cob = ob
                next
            }
            by_ob[ob] += $2
            by_fn[fn] += $2
            next
        }
        /^summary:/ { summary = $2 }
        END {
            for (o in by_ob) if (simulator(o)) sim += by_ob[o]
            for (f in by_fn) if (fns[f] ~ /memset/) ms += by_fn[f]
            printf "%d|%d|%d|%d\n", summary, sim, on_behalf, ms
        }' "$1"
}

# The callers of memset in a callgrind profile, by inclusive cost: "caller: cost (calls)" joined by
# "; ", the C library's own callers (calloc) named as such.
memset_callers() {
    awk '
        function ref(s, names,   p, id) {
            if (s !~ /^\([0-9]+\)/) return s
            p = index(s, ")")
            id = substr(s, 2, p - 2)
            if (length(s) > p) names[id] = substr(s, p + 2)
            return id
        }
        function g(v,   t) {
            t = sprintf("%d", v)
            while (t ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", t)
            return t
        }
        /^ob=/ { ob = ref(substr($0, 4), obs); next }
        /^cob=/ { ref(substr($0, 5), obs); next }
        /^fn=/ { fn = ref(substr($0, 4), fns); next }
        /^cfn=/ { cfn = ref(substr($0, 5), fns); next }
        /^calls=/ { call = 1; split(substr($0, 7), c, " "); n = c[1]; next }
        /^[0-9+*-]/ {
            if (call && fns[cfn] ~ /memset/ && fns[fn] !~ /memset/) {
                name = fns[fn]
                gsub(/\(anonymous namespace\)::/, "", name)
                sub(/\(.*$/, "", name)
                if (obs[ob] ~ /libflashsim\.so$/) name = name " (simulator)"
                cost[name] += $2
                count[name] += n
            }
            call = 0
            next
        }
        END {
            for (f in cost) if (cost[f] >= 1000) printf "%d\t%s: %s (%d)\n", cost[f], f, g(cost[f]), count[f]
        }' "$1" | sort -rn | cut -f2 | awk '{ printf "%s%s", (NR > 1 ? "; " : ""), $0 } END { print "" }'
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Peak RSS in KiB of COMMAND..., median of rss_runs runs, each on a fresh board. With address-space
# randomisation the figure varies by a few hundred KiB from run to run (the kernel maps a file's
# pages 64 KiB at a time around each fault, so where the libraries land matters); without it, it is
# the same in every run.
no_aslr=()
if setarch -R true 2>/dev/null; then
    no_aslr=(setarch -R)
fi
peak_rss() {
    local tag=$1 i
    shift
    for ((i = 1; i <= rss_runs; i++)); do
        fresh_board "$board"
        on_board "$board" "${no_aslr[@]}" /usr/bin/time -v -o "$runs/$tag.time" "$@" >/dev/null 2>&1 || true
        awk -F': ' '/Maximum resident set size/ { print $2 }' "$runs/$tag.time"
    done | median
}

# Used bytes of the image at OFFSET (64 KiB) in FILE: up to its last byte that is not 0xFF.
used_bytes() {
    od -An -v -tu1 -j "$2" -N 65536 "$1" \
        | awk '{ for (i = 1; i <= NF; i++) { n++; if ($i != 255) last = n } } END { print last + 0 }'
}

# 1234567 -> 1,234,567; 12.5 -> 12.5
group() {
    local n=${1%%.*} f="" g=""
    [ "$n" = "$1" ] || f=.${1#*.}
    while [ ${#n} -gt 3 ]; do
        g=,${n: -3}$g
        n=${n:0:${#n}-3}
    done
    echo "$n$g$f"
}

# Milliseconds with one decimal below 100, none above.
ms() {
    awk -v v="$1" 'BEGIN { if (v < 100) printf "%.1f\n", v; else printf "%.0f\n", v }'
}

declare -A fig
board=$tool_dir/board-run
for link in "${links[@]}"; do
    bin=$tool_dir/$link/tool/bootvarctl
    base=$out_dir/baseline-$link/cerr_line
    tag=$link-baseline
    fresh_board "$board"
    on_board "$board" valgrind --tool=callgrind --callgrind-out-file="$runs/$tag.callgrind" "$base" \
        >/dev/null 2>"$runs/$tag.valgrind.log" || true
    IFS='|' read -r ir sim behalf mset <<<"$(callgrind_figures "$runs/$tag.callgrind")"
    fig["$link|baseline|ir"]=$ir
    fig["$link|baseline|own"]=$((ir - sim))
    fig["$link|baseline|alone"]=$((ir - behalf))
    fig["$link|baseline|memset"]=$mset
    fig["$link|baseline|rss"]=$(peak_rss "$tag" "$base")

    # The reads of /dev/env's copies alone: they must succeed and make the requests of a print there
    # (compared below).
    probe=$out_dir/baseline-$link/read_copies
    tag=$link-read_copies
    fresh_board "$board"
    on_board "$board" "$probe" >/dev/null 2>"$runs/$tag.err" \
        || { cat "$runs/$tag.err" >&2; fatal "read_copies failed on the reference board"; }
    cp "$board/ops.log" "$runs/$tag.ops.log"
    fig["$link|probe|rss"]=$(peak_rss "$tag" "$probe")

    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        read -r -a args <<<"${entry#*|}"
        tag=$link-$(echo "$name" | tr ' /' '-_')

        # The plain run: output, status and the flash requests.
        fresh_board "$board"
        set +e
        on_board "$board" "$bin" "${args[@]}" >"$runs/$tag.out" 2>"$runs/$tag.err.raw"
        status=$?
        set -e
        # The banner carries the build's date and time; everything else must not change.
        tail -n +2 "$runs/$tag.err.raw" >"$runs/$tag.err"
        rm -f "$runs/$tag.err.raw"
        echo "$status" >"$runs/$tag.status"
        cp "$board/ops.log" "$runs/$tag.ops.log"
        fig["$link|$name|flash"]=$(flash_figures "$board/ops.log")
        fig["$link|$name|used"]=$(($(used_bytes "$board/spi.img" $((0x60000))) \
            + $(used_bytes "$board/spi.img" $((0x70000)))))

        # Instructions of the whole process, and without the simulator's own.
        fresh_board "$board"
        on_board "$board" valgrind --tool=callgrind --callgrind-out-file="$runs/$tag.callgrind" \
            "$bin" "${args[@]}" >/dev/null 2>"$runs/$tag.valgrind.log" || true
        IFS='|' read -r ir sim behalf mset <<<"$(callgrind_figures "$runs/$tag.callgrind")"
        fig["$link|$name|ir"]=$ir
        fig["$link|$name|own"]=$((ir - sim))
        fig["$link|$name|alone"]=$((ir - behalf))
        fig["$link|$name|memset"]=$mset
        fig["$link|$name|memset-callers"]=$(memset_callers "$runs/$tag.callgrind")

        fig["$link|$name|rss"]=$(peak_rss "$tag" "$bin" "${args[@]}")

        # System calls, children included.
        fresh_board "$board"
        on_board "$board" strace -f -c -o "$runs/$tag.strace" "$bin" "${args[@]}" >/dev/null 2>&1 || true
        fig["$link|$name|calls"]=$(awk '$NF == "total" { print $4 }' "$runs/$tag.strace")
    done
done
rm -rf "$board"
for link in "${links[@]}"; do
    cmp -s "$runs/$link-read_copies.ops.log" "$runs/$link-print-one-_dev_env.ops.log" \
        || fatal "read_copies does not make the flash requests of print one /dev/env ($runs/$link-read_copies.ops.log)"
done

# --- Peak RSS on the kernel's own drivers ----------------------------------------------------------
# The guest's console lines "rss|NAME|PEAK|MAXRSS|PARTS|RUNS" (tests/kernel/rss.sh) become fig["vm|NAME|..."];
# vm_note says why there are none.
vm_note=""
vm_seconds=0
vm_kernel=""
vm_dir=$tool_dir/vm-rss
vm_cache=${BOOTVARCTL_KERNEL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/bootvarctl-kernel}
vm_package=${BOOTVARCTL_KERNEL_PACKAGE:-}
if [ "$vm" = 0 ]; then
    vm_note="left out (PERF_VM=0)"
elif ! command -v qemu-system-x86_64 >/dev/null; then
    vm_note="not measured: qemu-system-x86_64 is not installed (scripts/kernel-tests.sh mtd installs it)"
elif [ -z "$vm_package" ]; then
    for d in "$vm_cache"/[0-9]*-amd64; do
        if [ "$(cat "$d/ready" 2>/dev/null)" = "mtdram nandsim" ] && [ -x "$vm_cache/busybox" ]; then
            vm_package=linux-image-$(basename "$d")
        fi
    done
    [ -n "$vm_package" ] || vm_note="not measured: no x86-64 kernel in $vm_cache (scripts/kernel-tests.sh mtd fetches it)"
fi
if [ -z "$vm_note" ]; then
    say "peak RSS on the kernel's drivers: scripts/kernel-tests.sh mtd-rss ($vm_package)" >&2
    vm_started=$(date +%s)
    console=$vm_dir/mtd-rss-guest/console.log.txt
    rm -f "$console"
    set +e
    BOOTVARCTL_KERNEL_CACHE=$vm_cache BOOTVARCTL_KERNEL_PACKAGE=$vm_package BOOTVARCTL_RSS_SOURCE=$tool_src \
        BOOTVARCTL_RSS_BUILD=$vm_dir BOOTVARCTL_RSS_RUNS=$rss_runs BOOTVARCTL_VM_TIMEOUT=$vm_timeout \
        "$root/scripts/kernel-tests.sh" mtd-rss >"$runs/vm-rss.log" 2>&1
    vm_status=$?
    set -e
    vm_seconds=$(($(date +%s) - vm_started))
    [ -f "$console" ] && cp "$console" "$runs/vm-rss.console.txt"
    case $vm_status in
        0)
            while IFS='|' read -r _ name peak maxrss parts each; do
                fig["vm|$name|rss"]=$peak
                fig["vm|$name|maxrss"]=$maxrss
                fig["vm|$name|parts"]=$parts
                fig["vm|$name|runs"]=$each
            done < <(grep '^rss|' "$console")
            vm_kernel=$(sed -n 's/^guest: kernel \([^,]*\),.*/\1/p' "$console")
            for name in "one line to std::cerr" "reads of /dev/env's two copies" "${cases[@]%%|*}"; do
                [ -n "${fig["vm|$name|rss"]:-}" ] || fatal "the guest gave no figure for $name ($runs/vm-rss.log)"
            done
            ;;
        1)
            tail -n 20 "$runs/vm-rss.log" >&2
            if grep -q '^guest: verdict 1' "$console" 2>/dev/null; then
                fatal "the workload or a run in the guest was not what it should be ($runs/vm-rss.log)"
            fi
            fatal "scripts/kernel-tests.sh mtd-rss failed ($runs/vm-rss.log)"
            ;;
        *)
            tail -n 5 "$runs/vm-rss.log" >&2
            vm_note="not measured: the guest could not be set up or gave no verdict within $vm_timeout s (scripts/kernel-tests.sh mtd-rss exit status $vm_status; log: $runs/vm-rss.log)"
            say "$vm_note" >&2
            ;;
    esac
fi

# --- The report ----------------------------------------------------------------------------------
# The link whose figures the targets and the board-time estimate use.
main_link=static-libstdc++
[ -n "${fig["$main_link|print one /dev/mtd7|ir"]:-}" ] || main_link=${links[0]}

verdict() { # value limit
    if [ "$1" -le "$2" ]; then echo "met"; else echo "**not met**"; fi
}

table=$tool_dir/perf-table.md
# The figures of the estimate, one line per command, for comparing revisions: command, bytes read,
# bytes programmed, erase requests, instructions without the simulator, without its C library
# calls too, estimated milliseconds.
figures=$tool_dir/figures.tsv
printf 'command\tread\tprogrammed\terases\tinstructions\twithout C library\tms\n' >"$figures"
{
    echo "## Cost of each command on the reference workload"
    echo
    echo "Tool: $measured."
    echo
    echo "$nvars variables, $records bytes of records, in both copies of /dev/mtd7 (NAND, 128 KiB copies) and"
    echo "/dev/env (SPI NOR, 64 KiB copies) on the simulated board (images $board_sum); Release builds,"
    echo "$compiler_id, $(uname -m). Instructions: callgrind, the whole process with the simulator preloaded,"
    echo "and without the simulator's own functions (libflashsim.so). Peak RSS: median of $rss_runs runs"
    echo "$([ ${#no_aslr[@]} -gt 0 ] && echo "without" || echo "with") address-space randomisation, beside a one-line program writing to std::cerr, built"
    echo "and run the same way (simulator preloaded)."
    echo
    echo "### Board time (estimate)"
    echo
    echo "Milliseconds, by the cost model below: flash from the simulator's log of each run, CPU from the"
    echo "instructions without the simulator of the $main_link build; the last total takes the CPU of the"
    echo "dynamic link instead."
    echo
    echo "| command | flash read | program | erase | lock/unlock | CPU | total ($main_link) | total, dynamic link | dominated by |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        IFS='|' read -r _ _ _ _ _ _ _ _ _ _ rd_ms pg_ms er_ms lk_ms <<<"${fig["$main_link|$name|flash"]}"
        cpu=$(awk -v i="${fig["$main_link|$name|own"]}" 'BEGIN { printf "%.3f", i / 200e6 * 1000 }')
        read -r total top <<<"$(awk -v r="$rd_ms" -v p="$pg_ms" -v e="$er_ms" -v l="$lk_ms" -v c="$cpu" '
            BEGIN {
                t = r + p + e + l + c
                n = split("flash read:program:erase:lock/unlock:CPU", k, ":")
                v[1] = r; v[2] = p; v[3] = e; v[4] = l; v[5] = c
                m = 1
                for (i = 2; i <= n; i++) if (v[i] > v[m]) m = i
                printf "%.3f %s (%.0f %%)\n", t, k[m], (t > 0 ? 100 * v[m] / t : 0)
            }')"
        # The same flash work with the CPU of the dynamic link.
        dyn="-"
        if [ -n "${fig["dynamic|$name|own"]:-}" ]; then
            dyn=$(ms "$(awk -v t="$total" -v c="$cpu" -v i="${fig["dynamic|$name|own"]}" \
                'BEGIN { print t - c + i / 200e6 * 1000 }')")
        fi
        echo "| $name | $(ms "$rd_ms") | $(ms "$pg_ms") | $(ms "$er_ms") | $(ms "$lk_ms") | $(ms "$cpu") | **$(ms "$total")** | $dyn | $top |"
        IFS='|' read -r nrd nwr ner ord owr oer _ <<<"${fig["$main_link|$name|flash"]}"
        printf '%s\t%d\t%d\t%d\t%d\t%d\t%s\n' "$name" $((nrd + ord)) $((nwr + owr)) $((ner + oer)) \
            "${fig["$main_link|$name|own"]}" "${fig["$main_link|$name|alone"]}" "$total" >>"$figures"
    done
    echo
    echo "### Flash traffic"
    echo
    echo "Bytes and requests from the simulator's log; lock requests that reach the chip (a non-empty"
    echo "range accepted on the NOR), then those that do not (empty ranges, refused requests)."
    echo
    echo "| command | NAND read | NAND programmed | NAND erases | NOR read | NOR programmed | NOR erases | lock/unlock: chip, none[, queries] |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        IFS='|' read -r nrd nwr ner ord owr oer locks idle queries _ <<<"${fig["$main_link|$name|flash"]}"
        q=""
        [ "$queries" = 0 ] || q=", $queries queries"
        echo "| $name | $(group "$nrd") | $(group "$nwr") | $ner | $(group "$ord") | $(group "$owr") | $oer | $locks, $idle$q |"
    done
    for link in "${links[@]}"; do
        for entry in "${cases[@]}"; do
            name=${entry%%|*}
            if [ "${fig["$link|$name|flash"]}" != "${fig["$main_link|$name|flash"]}" ]; then
                echo
                echo "Note: the flash traffic of $name differs between the $link and the $main_link builds."
            fi
        done
    done
    echo
    echo "### Instructions, memory, system calls"
    echo
    echo "Instructions of the whole process; without the simulator's own functions (the figure the targets"
    echo "and the CPU estimate use); without all that runs on the simulator's behalf, C library included"
    echo "(its allocations, copies and file calls: a lower bound of the tool's own); the memset share."
    echo
    echo "| link | command | instructions | without the simulator | without its C library calls too | of which memset | peak RSS (KiB) | over the one-line program | system calls |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
    for link in "${links[@]}"; do
        base_rss=${fig["$link|baseline|rss"]}
        echo "| $link | one line to std::cerr | $(group "${fig["$link|baseline|ir"]}") | $(group "${fig["$link|baseline|own"]}") | $(group "${fig["$link|baseline|alone"]}") | $(group "${fig["$link|baseline|memset"]}") | $(group "$base_rss") | | |"
        echo "| $link | read_copies: the reads of /dev/env's two copies, then that line | | | | | $(group "${fig["$link|probe|rss"]}") | $((fig["$link|probe|rss"] - base_rss)) KiB | |"
        for entry in "${cases[@]}"; do
            name=${entry%%|*}
            rss=${fig["$link|$name|rss"]}
            over=$((rss - base_rss))
            within="within 256 KiB"
            [ "$over" -le 256 ] || within="**over 256 KiB**"
            echo "| $link | $name | $(group "${fig["$link|$name|ir"]}") | $(group "${fig["$link|$name|own"]}") | $(group "${fig["$link|$name|alone"]}") | $(group "${fig["$link|$name|memset"]}") | $(group "$rss") | $over KiB, $within | $(group "${fig["$link|$name|calls"]}") |"
        done
    done
    echo
    echo "Where the memset instructions come from ($main_link; caller: instructions (calls). In this"
    echo "tree calloc is called by the simulator alone, for its record of each open device):"
    echo
    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        echo "- $name: ${fig["$main_link|$name|memset-callers"]}"
    done
    echo
    echo "### Peak RSS on the kernel's own drivers (x86-64 guest, fully static, no simulator)"
    echo
    base_rss=${fig["$main_link|baseline|rss"]}
    echo "On the simulated board every command carries the flash simulator: its record of each open"
    echo "device, its stack frames and the C library's code that its stdio calls touch. read_copies"
    echo "makes only the flash requests of a print on /dev/env (for each 64 KiB copy: open, MEMGETINFO,"
    echo "read, close; the same requests as print one /dev/env in the simulator's log) and then writes the"
    echo "one line. There ($main_link) it peaks $((fig["$main_link|probe|rss"] - base_rss)) KiB above the one-line program, and print one"
    without=""
    if [ -z "$vm_note" ]; then
        probe_rss=${fig["vm|reads of /dev/env's two copies|rss"]}
        without=" Without the simulator (below) read_copies is $((probe_rss - fig["vm|one line to std::cerr|rss"])) KiB above it."
    fi
    echo "/dev/env $((fig["$main_link|print one /dev/env|rss"] - base_rss)) KiB.$without"
    echo "The peak RSS of the simulated board shows the simulator's memory as much as the tool's, so the"
    echo "same commands are measured on the Linux kernel's own MTD drivers as well, where nothing but the"
    echo "tool runs in the process."
    echo
    if [ -n "$vm_note" ]; then
        echo "Peak RSS on the kernel's drivers: $vm_note."
    else
        vm_base=${fig["vm|one line to std::cerr|rss"]}
        echo "Guest: Linux $vm_kernel under qemu-system-x86_64, the board of scripts/kernel-tests.sh mtd (mtdram"
        echo "as the SPI NOR flash with /dev/env on its sectors 6 and 7, nandsim partitions as /dev/mtd7), made"
        echo "there by the tool as above ($nvars variables set on /dev/mtd7, then copied onto /dev/mtd7 and twice"
        echo "onto /dev/env; both copies of each checked). The tool ($measured) and the"
        echo "programs of benchmarks/baseline built Release, fully static, with $compiler_id, stripped. Each"
        echo "figure is the median of $rss_runs runs, each from the same flash (put back with erase and dd,"
        echo "checksums compared), address-space randomisation off, output to /dev/null. Peak RSS: the largest"
        echo "Rss of /proc/PID/smaps_rollup, sampled at every system call and at exit (tests/kernel/peakrss.c;"
        echo "resident pages go only in system calls). ru_maxrss is the kernel's own count, for comparison:"
        echo "this kernel folds a task's page faults into it in batches of 64 and at exit, so it misses a peak"
        echo "that ends before exit (read_copies unmaps its buffer before it exits). At the peak, the"
        echo "pages lie in: the executable's code and constants (the kernel maps a file's pages up to 64 KiB at"
        echo "a time around each fault, so this part moves in such steps), its data, bss and heap, the stack,"
        echo "and other anonymous mappings (blocks the C library maps on its own), from /proc/PID/smaps."
        echo
        echo "| command | peak RSS (KiB) | over the one-line program | limit 256 KiB | at the peak: code and constants / data and heap / stack / other (KiB) | ru_maxrss (KiB) |"
        echo "|---|---:|---:|---|---:|---:|"
        parts() {
            local p
            read -r -a p <<<"${fig["vm|$1|parts"]}"
            echo "$(group "${p[0]}") / ${p[1]} / ${p[2]} / ${p[3]}"
        }
        name="one line to std::cerr"
        echo "| $name | $(group "$vm_base") | | | $(parts "$name") | $(group "${fig["vm|$name|maxrss"]}") |"
        name="reads of /dev/env's two copies"
        echo "| read_copies: the reads of /dev/env's two copies, then that line | $(group "$probe_rss") | $((probe_rss - vm_base)) KiB | | $(parts "$name") | $(group "${fig["vm|$name|maxrss"]}") |"
        for entry in "${cases[@]}"; do
            name=${entry%%|*}
            rss=${fig["vm|$name|rss"]}
            over=$((rss - vm_base))
            within="within"
            [ "$over" -le 256 ] || within="**over**"
            echo "| $name | $(group "$rss") | $over KiB | $within | $(parts "$name") | $(group "${fig["vm|$name|maxrss"]}") |"
        done
        echo
        # Run by run (peak/ru_maxrss/samples), for the programs whose runs differ.
        varied=""
        for name in "one line to std::cerr" "reads of /dev/env's two copies" "${cases[@]%%|*}"; do
            read -r -a each <<<"${fig["vm|$name|runs"]}"
            for r in "${each[@]}"; do
                if [ "$r" != "${each[0]}" ]; then
                    varied="$varied${varied:+; }$name: ${each[*]}"
                    break
                fi
            done
        done
        if [ -z "$varied" ]; then
            echo "Each program gave the same figures in all its runs. The guest's part of this report took $vm_seconds s."
        else
            echo "Runs that differ (peak/ru_maxrss/samples): $varied. The guest's part of this report took $vm_seconds s."
        fi
    fi
    echo
    echo "### Targets ($main_link, instructions without the simulator)"
    echo
    echo "The instruction targets count without the simulator's own functions; the last column counts"
    echo "without its C library calls too (the simulator reads its lock-mode file and allocates a record"
    echo "at every request it answers, work the board's kernel does not do in user space)."
    echo
    echo "| command | bytes read | target | | instructions | target | | without its C library calls too |"
    echo "|---|---:|---:|---|---:|---:|---|---:|"
    # command|bytes-read limit|instructions limit
    for target in "print one /dev/mtd7|262144|1200000" "print all /dev/mtd7|262144|1200000" \
        "set /dev/mtd7|393217|1900000" "print one /dev/env|131072|800000" \
        "print all /dev/env|131072|800000" "set /dev/env|196609|1500000"; do
        IFS='|' read -r name rd_max ir_max <<<"$target"
        IFS='|' read -r _ _ _ _ _ _ _ _ _ rd _ <<<"${fig["$main_link|$name|flash"]}"
        own=${fig["$main_link|$name|own"]}
        alone=${fig["$main_link|$name|alone"]}
        echo "| $name | $(group "$rd") | $(group "$rd_max") | $(verdict "$rd" "$rd_max") | $(group "$own") | $(group "$ir_max") | $(verdict "$own" "$ir_max") | $(group "$alone"), $(verdict "$alone" "$ir_max") |"
    done
    IFS='|' read -r _ _ _ _ owr _ <<<"${fig["$main_link|set /dev/env|flash"]}"
    used=${fig["$main_link|set /dev/env|used"]}
    echo
    echo "set /dev/env programs $(group "$owr") bytes; the two images it leaves use $(group "$used") bytes (up to the"
    echo "last byte of each that is not erased): $(verdict "$owr" "$used")."
    echo
    if [ -n "${fig["dynamic|baseline|own"]:-}" ] && [ -n "${fig["static-libstdc++|baseline|own"]:-}" ]; then
        extra=$((fig["dynamic|baseline|own"] - fig["static-libstdc++|baseline|own"]))
        echo "The dynamic link adds the loading of libstdc++ to every command: the one-line program takes"
        echo "$(group "$extra") instructions more with it ($(ms "$(awk -v i="$extra" 'BEGIN { print i / 200e6 * 1000 }')") ms on the board's CPU). Where boot time matters,"
        echo "link libstdc++ statically."
    fi
    echo
    echo "### Cost model"
    echo
    echo "Typical datasheet figures; MB = 10^6 bytes."
    echo
    echo "| part | read | program | erase | lock or unlock |"
    echo "|---|---|---|---|---|"
    echo "| NAND | 10 MB/s, in whole 2 KiB pages | 250 µs per 2 KiB page | 2 ms per 128 KiB block | (not supported: refused) |"
    echo "| SPI NOR (M25P40) | 2.5 MB/s | 0.8 ms per 256-byte page touched | 0.6 s per 64 KiB sector | 5 ms per request (a status-register write) |"
    echo "| CPU | 200 M instructions per second, without the simulator | | | |"
    echo
    echo "- Requests that never reach a chip cost nothing: a lock, unlock or erase over an empty range"
    echo "  (the MTD core answers it at once; every save on a NAND device issues two such lock requests),"
    echo "  and every request the kernel refuses (bad range, read-only descriptor, locks on NAND, an"
    echo "  injected failure). A lock or unlock failing with EIO reached the chip and is costed."
    echo "- A lock or unlock that changes nothing is costed, though the kernel then writes no status"
    echo "  register (an upper bound)."
    echo "- A lock-state query reads the status register (two bytes): counted, at no cost."
    echo "- A write or erase that a locked NOR sector ignored would be costed as if done (an upper bound)."
    echo "- Opens, closes, MEMGETINFO and the kernel's own work are not counted."
    echo "- memset: glibc clears large blocks with \`rep stosb\`, which callgrind counts as one instruction"
    echo "  per byte (a 128 KiB clear shows as 131 K instructions); on the board it costs a fraction of that."
    echo "  The \"of which memset\" column shows its share; the CPU estimate keeps it, as an upper bound."
    echo "  A Release build optimised for size (the default) has GCC emit some fills as an inline"
    echo "  \`rep stosb\` instead of a call: the erased filler a NAND copy is written with (124 KiB,"
    echo "  Environment::_storeImage, in every save to /dev/mtd7) counts under its function, not in that column."
} >"$table"
mkdir -p "$(dirname "$report")"
cp "$table" "$report.tmp"
mv "$report.tmp" "$report"
cat "$report"
echo
say "$report, runs in $runs, $(($(date +%s) - started)) s" >&2
