#!/bin/sh
# trace-requests.sh: the requests the SPI NOR driver receives during a set on /dev/env, from
# each lock state (none, 7, 6 and 7, all locked), with the lock state afterwards. Kernel
# probes on the spi-nor core's lock, unlock, is-locked, erase and write entry points give each
# request's range in sectors of the chip. A measurement printed to the console, not a check;
# the spinor guest runs it when the kernel command line has trace=1.
set -u
t=/sys/kernel/tracing
[ -d $t/events ] || mount -t tracefs tracefs $t || exit 0
# ARM: a 64-bit offset is passed in r2:r3, a further 64-bit length on the stack.
for probe in 'lock spi_nor_lock ofs=%r2:u32 len=$stack0:u32' \
    'unlock spi_nor_unlock ofs=%r2:u32 len=$stack0:u32' \
    'islocked spi_nor_is_locked ofs=%r2:u32 len=$stack0:u32' \
    'erase spi_nor_erase ofs=+0(%r1):u32 len=+8(%r1):u32' \
    'write spi_nor_write ofs=%r2:u32 len=$stack0:u32'; do
    set -- $probe
    echo "p:nor/$1 spi_nor:$2 $3 $4" >>$t/kprobe_events || echo "trace: kprobe $1 refused"
done
echo 1 >$t/events/nor/enable || { echo "trace: no probes"; exit 0; }

sectors() {  # OFS LEN -> "6" or "6-7"
    first=$(($1 / 65536))
    last=$((($1 + $2 - 1) / 65536))
    if [ "$2" -eq 0 ]; then echo "empty@$first"; elif [ $first = $last ]; then echo $first; else echo "$first-$last"; fi
}

for state in none 7 6-7 0-7; do
    kthelper unlock /dev/spi_m25p40 0 0x80000 >/dev/null || true
    kthelper erase /dev/env 0 0x20000
    # Two saves first, so that the traced one writes a new copy and marks the old one.
    bootvarctl /dev/env a 1 >/dev/null 2>&1
    bootvarctl /dev/env b 2 >/dev/null 2>&1
    kthelper unlock /dev/spi_m25p40 0 0x80000 >/dev/null || true
    case $state in
        7) kthelper lock /dev/spi_m25p40 0x70000 0x10000 >/dev/null || true ;;
        6-7) kthelper lock /dev/spi_m25p40 0x60000 0x20000 >/dev/null || true ;;
        0-7) kthelper lock /dev/spi_m25p40 0 0x80000 >/dev/null || true ;;
    esac
    echo "trace: from $(kthelper locks /dev/spi_m25p40), a set on /dev/env:"
    echo >$t/trace
    bootvarctl /dev/env c 3 >/dev/null 2>&1
    status=$?
    sed -nE 's/.* (lock|unlock|islocked|erase|write): \([^)]*\) ofs=([0-9]+) len=([0-9]+).*/\1 \2 \3/p' $t/trace |
        while read -r what ofs len; do
            printf '%s %s ' "$what" "$(sectors "$ofs" "$len")"
        done
    echo
    [ -n "$(sed -n '/ofs=/p' $t/trace)" ] || sed -n '1,12p' $t/trace
    echo "trace: exit status $status, afterwards $(kthelper locks /dev/spi_m25p40)"
done
echo 0 >$t/events/nor/enable
kthelper unlock /dev/spi_m25p40 0 0x80000 >/dev/null || true
