#!/bin/sh
# Runs the scenario files of a folder in name order on the guest's flash and
# compares each with its expectations. Scenarios build on one another: the
# flash is not reset between them.
#
# Scenario file: header lines, then sections, each opened by a line "--- NAME":
#   # comment            (header only)
#   cmd: COMMAND LINE    run by sh -c from /, standard input empty
#   status: N            expected exit status
#   needs: NODE...       optional: the scenario is skipped on a board without
#                        these nodes (and so must every scenario whose expected
#                        output depends on it)
#   --- setup            optional shell run (sh -e) before the command
#   --- teardown         optional shell run (sh -e) after it, before the checks
#   --- stdout           expected standard output (absent: empty)
#   --- stderr           expected standard error (absent: empty)
#   --- flash DEV [OFFSET LENGTH]
#                        expected `hexdump -C` of the device or of the region
#   --- locks DEV        expected `kthelper locks DEV` after the command: the
#                        erase blocks that MEMISLOCKED reports locked
# Section bodies are taken verbatim, up to the next "--- " line. Actual output
# that does not end in a line end gets the line "\ no line end" appended, and
# the banner's build date and time on the first line of standard error read
# "<date>" and "<time>". Every guarded device (or region) that no flash section
# names must come out of the scenario unchanged. The guarded devices are those
# of the file "guards" in the folder, or else the board's, less the nodes the
# guest does not have.
set -u
dir=$1
work=/tmp/scenario
guards="/dev/environment /dev/mtd1 /dev/mtd7 /dev/nandspare /dev/env /dev/norspare /dev/spi_m25p40:0:0x40000"
[ -f "$dir/guards" ] && guards=$(cat "$dir/guards")
present=
for g in $guards; do
    [ -e "${g%%:*}" ] && present="$present $g"
done
guards=$present

dumpRegion() {  # DEV [OFFSET LENGTH] -> hexdump -C
    if [ $# -eq 1 ]; then
        hexdump -C "$1"
    else
        dd if="$1" bs=4096 skip=$(($2 / 4096)) count=$(($3 / 4096)) 2>/dev/null | hexdump -C
    fi
}

snapshot() {  # FILE: one checksum line per guard
    kthelper sums $guards >"$1"
}

markLineEnd() {  # FILE: append a visible marker when the last byte is not a line end
    if [ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ]; then
        printf '\n\\ no line end\n' >>"$1"
    fi
}

parse() {  # FILE -> $work/expect/{cmd,status,needs,setup,stdout,stderr,flash.N,flash.N.where,locks.N,...}
    rm -rf "$work"
    mkdir -p "$work/expect" "$work/actual"
    : >"$work/expect/stdout"
    : >"$work/expect/stderr"
    awk -v out="$work/expect" '
        BEGIN { sect = ""; nflash = 0; nlocks = 0 }
        /^--- / {
            name = $2
            if (name == "locks") {
                nlocks++
                sect = out "/locks." nlocks
                print $3 > (sect ".dev")
                close(sect ".dev")
            } else if (name == "flash") {
                nflash++
                sect = out "/flash." nflash
                where = $3
                if (NF >= 5) where = where " " $4 " " $5
                print where > (sect ".where")
                close(sect ".where")
            } else if (name == "stdout" || name == "stderr" || name == "setup" || name == "teardown") {
                sect = out "/" name
            } else {
                print "unknown section: " $0 > "/dev/stderr"; exit 1
            }
            printf "" > sect
            next
        }
        sect == "" && /^cmd: / { sub(/^cmd: /, ""); print > (out "/cmd"); next }
        sect == "" && /^status: / { sub(/^status: /, ""); print > (out "/status"); next }
        sect == "" && /^needs: / { sub(/^needs: /, ""); print > (out "/needs"); next }
        sect == "" && (/^#/ || /^$/) { next }
        sect == "" { print "stray header line: " $0 > "/dev/stderr"; exit 1 }
        { print > sect }
    ' "$1"
}

# Compares expected and actual file $1 (relative name) under label $2; prints
# a unified diff and returns 1 when they differ.
compare() {
    if cmp -s "$work/expect/$1" "$work/actual/$1"; then
        return 0
    fi
    diff -u -L "expected $2" -L "actual $2" "$work/expect/$1" "$work/actual/$1"
    return 1
}

# Seconds since $started (guest uptime), with two decimals.
elapsed() {
    awk -v from="$started" '{ printf "%.2f", $1 - from }' /proc/uptime
}

passed=0
failed=0
skipped=0
failedNames=
snapshot /tmp/sums.before
for file in "$dir"/*.scn; do
    name=${file##*/}
    name=${name%.scn}
    started=$(cut -d' ' -f1 /proc/uptime)
    ok=1
    if ! parse "$file" || [ ! -s "$work/expect/cmd" ] || [ ! -s "$work/expect/status" ]; then
        echo "FAIL $name: malformed scenario file (needs cmd: and status: lines)"
        failed=$((failed + 1))
        failedNames="$failedNames $name"
        continue
    fi
    missing=
    if [ -f "$work/expect/needs" ]; then
        for n in $(cat "$work/expect/needs"); do
            [ -e "$n" ] || missing="$missing $n"
        done
    fi
    if [ -n "$missing" ]; then
        echo "skip $name (no$missing)"
        skipped=$((skipped + 1))
        continue
    fi
    if [ -f "$work/expect/setup" ]; then
        if ! (cd / && sh -e "$work/expect/setup") >"$work/setup.log" 2>&1; then
            echo "FAIL $name: setup failed"
            cat "$work/setup.log"
            ok=0
        fi
        snapshot /tmp/sums.before
    fi

    read -r cmdline <"$work/expect/cmd"
    # A guard against a hung command only, so that the scenario fails by name and the rest
    # still run: the longest command takes about 2 s in an unloaded guest (the bit-flip reads
    # when they reach their bound), and a guest on a loaded 2-core host runs a few times slower,
    # so 300 s is never reached by a command that is merely slow. (timeout reports 124.)
    (cd / && timeout 300 sh -c "$cmdline") </dev/null \
        >"$work/actual/stdout" 2>"$work/actual/stderr"
    echo $? >"$work/actual/status"
    sed -i -E '1s/^bootvarctl compiled on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$/bootvarctl compiled on <date> at <time>/' \
        "$work/actual/stderr"
    if [ -f "$work/expect/teardown" ]; then
        if ! (cd / && sh -e "$work/expect/teardown") >"$work/teardown.log" 2>&1; then
            echo "FAIL $name: teardown failed"
            cat "$work/teardown.log"
            ok=0
        fi
    fi
    markLineEnd "$work/actual/stdout"
    markLineEnd "$work/actual/stderr"

    report=$work/report
    : >"$report"
    compare status "exit status" >>"$report" || ok=0
    compare stdout stdout >>"$report" || ok=0
    compare stderr stderr >>"$report" || ok=0

    for w in "$work"/expect/locks.*.dev; do
        [ -e "$w" ] || break
        k=${w##*/}
        k=${k%.dev}
        read -r dev <"$w"
        kthelper locks "$dev" >"$work/actual/$k" 2>&1
        compare "$k" "locks $dev" >>"$report" || ok=0
    done

    listed=
    for w in "$work"/expect/flash.*.where; do
        [ -e "$w" ] || break
        k=${w##*/}
        k=${k%.where}
        read -r where <"$w"
        set -- $where
        listed="$listed $1"
        dumpRegion "$@" >"$work/actual/$k"
        compare "$k" "flash $*" >>"$report" || ok=0
    done
    snapshot /tmp/sums.after
    # Every guard whose device no flash section names must be unchanged.
    awk -v listed="$listed" '
        BEGIN { n = split(listed, l, " "); for (i = 1; i <= n; i++) skip[l[i]] = 1 }
        { dev = $1; sub(/:.*/, "", dev) }
        NR == FNR { was[$1] = $0; next }
        !(dev in skip) && was[$1] != $0 {
            print "flash " $1 " changed, but the scenario expects it unchanged"; bad = 1
        }
        END { exit bad }
    ' /tmp/sums.before /tmp/sums.after >>"$report" || ok=0
    mv /tmp/sums.after /tmp/sums.before

    if [ $ok = 1 ]; then
        echo "ok   $name ($(elapsed) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $name: $cmdline"
        cat "$report"
        failed=$((failed + 1))
        failedNames="$failedNames $name"
    fi
done

[ $failed -eq 0 ] || echo "failed scenarios:$failedNames"
[ $skipped -eq 0 ] || echo "skipped scenarios: $skipped (nodes this board does not have)"
echo "scenarios: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
