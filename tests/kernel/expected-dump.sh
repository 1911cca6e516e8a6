#!/usr/bin/env bash
# Prints the `hexdump -C` of a device as a scenario's flash section expects it:
# erased (0xFF) everywhere except the images and fills named, each laid out by
# kthelper (tests/kernel/kthelper.c) from the environment image format.
#
#   expected-dump.sh SIZE ITEM...
#     @OFFSET:SIZE:RED RECORD...   an environment image of SIZE bytes at OFFSET,
#                                  header byte RED, the records, erased-value fill
#     %OFFSET:LENGTH:BYTE          LENGTH bytes of value BYTE at OFFSET
#
# e.g. expected-dump.sh 0x100000 @0xc0000:0x20000:0 bootdelay=3
# Used when writing a scenario; the guest never runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
helper=${KTHELPER:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -z "$helper" ]; then
    helper=$tmp/kthelper
    gcc -O2 -o "$helper" "$here/kthelper.c"
fi

size=$(($1))
shift
img=$tmp/flash.bin
head -c "$size" /dev/zero | tr '\0' '\377' >"$img"

flush() {
    [ ${#pending[@]} -gt 0 ] || return 0
    IFS=: read -r off len red <<<"${pending[0]#@}"
    "$helper" image "$img" "$off" "$len" "$red" "${pending[@]:1}"
    pending=()
}
pending=()
for item in "$@"; do
    case $item in
        @*) flush; pending=("$item") ;;
        %*) flush
            IFS=: read -r off len byte <<<"${item#%}"
            head -c "$((len))" /dev/zero | tr '\0' "\\$(printf '%03o' "$((byte))")" |
                dd of="$img" bs=1 seek="$((off))" conv=notrunc status=none ;;
        *) [ ${#pending[@]} -gt 0 ] || { echo "record before any @image: $item" >&2; exit 2; }
           pending+=("$item") ;;
    esac
done
flush
truncate -s "$size" "$img"
hexdump -C "$img"
