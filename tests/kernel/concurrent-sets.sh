#!/bin/sh
# concurrent-sets.sh DEVICE ROUNDS WRITERS
#
# In each round, WRITERS bootvarctl processes set different variables on DEVICE at the same
# time (r<round>w<writer>=<round>.<writer>). At the end every variable whose set exited 0 must
# be present with its value; a set that reported success for a change that is gone is a lost
# update. Prints one line for each lost update or failed set, then a summary; exits 1 when
# anything was lost or failed.
set -u
dev=$1
rounds=$2
writers=$3
work=/tmp/concurrent
rm -rf "$work"
mkdir -p "$work"

r=1
while [ "$r" -le "$rounds" ]; do
    w=1
    while [ "$w" -le "$writers" ]; do
        (
            bootvarctl "$dev" "r${r}w$w" "$r.$w" >/dev/null 2>&1
            echo $? >"$work/status.$r.$w"
        ) &
        w=$((w + 1))
    done
    wait
    r=$((r + 1))
done

bootvarctl "$dev" >/dev/null 2>"$work/env"
lost=0
failed=0
r=1
while [ "$r" -le "$rounds" ]; do
    w=1
    while [ "$w" -le "$writers" ]; do
        status=$(cat "$work/status.$r.$w")
        if [ "$status" != 0 ]; then
            echo "set of r${r}w$w exited $status"
            failed=$((failed + 1))
        elif ! grep -qx "r${r}w$w=$r.$w" "$work/env"; then
            echo "lost update: r${r}w$w=$r.$w (its set exited 0)"
            lost=$((lost + 1))
        fi
        w=$((w + 1))
    done
    r=$((r + 1))
done
echo "$rounds rounds of $writers writers on $dev: $lost lost updates, $failed failed sets"
[ "$lost" -eq 0 ] && [ "$failed" -eq 0 ]
