#!/usr/bin/env bash
# scripts/perf-report.sh [REPORT]
#
# The cost of each command on the reference workload, on a simulated board: 100 variables (about
# 4 KB of records, benchmarks/reference-env.txt, with a kernel command line of 300+ bytes) in both
# copies of /dev/mtd7 (NAND, 128 KiB copies) and of /dev/env (SPI NOR, 64 KiB copies).
#
# For print all, print one, set and copy, built as the board ships it (Release) with the dynamic
# link and with libstdc++ linked statically (the C library stays dynamic, so the flash simulator
# can be preloaded), it measures
#   instructions      valgrind --tool=callgrind, the whole process with the simulator preloaded
#                     (dynamic loader, C++ start-up and the simulator's own share included);
#                     deterministic for the same binary and inputs
#   peak RSS          /usr/bin/time -v, maximum resident set size
#   system calls      strace -f -c, the simulator's own file work included
#   flash             bytes read from and written to the simulated flash and erase requests, from
#                     the simulator's ops.log
# Every run starts from the same copy of the board. The Markdown table goes to standard output and
# to REPORT (default: build-perf/perf-report.md). Beside it, in build-perf/runs/, each run's standard
# output, standard error (banner line removed) and ops.log, so that two builds can be compared byte
# for byte and request for request.
#
# Nothing here asserts a figure: the targets are printed beside the table, met or not. The script
# fails only when a tool is missing, a build fails or the workload is not what it should be.
#
# Environment: PERF_BUILD_DIR (default build-perf), PERF_LINKS (default "dynamic static-libstdc++").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out_dir=${PERF_BUILD_DIR:-build-perf}
case $out_dir in
  /*) ;;
  *) out_dir=$root/$out_dir ;;
esac
report=${1:-$out_dir/perf-report.md}
links=(${PERF_LINKS:-dynamic static-libstdc++})
workload=$root/benchmarks/reference-env.txt
jobs=$(nproc 2>/dev/null || echo 2)

for tool in valgrind strace /usr/bin/time cmake; do
  command -v "$tool" >/dev/null || { echo "perf-report: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

started=$(date +%s)
mkdir -p "$out_dir"

# --- Builds --------------------------------------------------------------------------------------
for link in "${links[@]}"; do
  b=$out_dir/$link
  cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=Release -DBOOTVARCTL_LINK="$link" -DBOOTVARCTL_WERROR=ON \
        >"$out_dir/$link.configure.log" 2>&1 \
    || { cat "$out_dir/$link.configure.log" >&2; exit 1; }
  cmake --build "$b" -j "$jobs" --target bootvarctl flashsim >"$out_dir/$link.build.log" 2>&1 \
    || { cat "$out_dir/$link.build.log" >&2; exit 1; }
done

# Runs a command on board folder $1 with the simulator of build $link preloaded.
on_board() {
  local board=$1
  shift
  BUILD_DIR=$out_dir/$link FLASHSIM_FAULTS= FLASHSIM_EXTRA= scripts/simboard "$board" "$@"
}

# --- The reference board -------------------------------------------------------------------------
# Made by the tool itself: every variable set on /dev/mtd7 one at a time, then the environment
# copied onto /dev/mtd7 (its other copy) and twice onto /dev/env (both of its copies).
runs=$out_dir/runs
pristine=$out_dir/board
rm -rf "$pristine" "$runs"
mkdir -p "$pristine" "$runs"
link=${links[0]}
bin=$out_dir/$link/tool/bootvarctl
nvars=0
while IFS= read -r line || [ -n "$line" ]; do
  [ -n "$line" ] || continue
  on_board "$pristine" "$bin" /dev/mtd7 "${line%%=*}" "${line#*=}" >/dev/null 2>"$runs/setup.err" \
    || { echo "perf-report: setting ${line%%=*} failed" >&2; cat "$runs/setup.err" >&2; exit 1; }
  nvars=$((nvars + 1))
done <"$workload"
for target in /dev/mtd7 /dev/env /dev/env; do
  on_board "$pristine" "$bin" /dev/mtd7 "$target" >/dev/null 2>"$runs/setup.err" \
    || { echo "perf-report: copy onto $target failed" >&2; cat "$runs/setup.err" >&2; exit 1; }
done
rm -f "$pristine/ops.log" "$runs/setup.err"
for dev in /dev/mtd7 /dev/env; do
  on_board "$pristine" "$bin" "$dev" >/dev/null 2>"$runs/check.err" || true
  got=$(grep -c '^Env[01]	CRC: ok	' "$runs/check.err" || true)
  vars=$(sed -n '/^CRC check: ok$/,$p' "$runs/check.err" | grep -c '=' || true)
  if [ "$got" != 2 ] || [ "$vars" != "$nvars" ]; then
    echo "perf-report: $dev does not hold the workload in both copies ($got valid, $vars variables)" >&2
    cat "$runs/check.err" >&2
    exit 1
  fi
  rm -f "$pristine/ops.log"
done
rm -f "$runs/check.err"
records=$(awk '{ n += length($0) + 1 } END { print n }' "$workload")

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

# Sums of the simulator's log: "read PATH 0xS+0xL = N", "write ... = N", "erase ... = R".
flash_figures() {
  awk '
    $1 == "read" && $5 ~ /^[0-9]+$/ { rd += $5 }
    $1 == "write" && $5 ~ /^[0-9]+$/ { wr += $5 }
    $1 == "erase" { er += 1 }
    END { printf "%d|%d|%d\n", rd, wr, er }' "$1"
}

# 1234567 -> 1,234,567
group() {
  local n=$1 g=""
  while [ ${#n} -gt 3 ]; do
    g=,${n: -3}$g
    n=${n:0:${#n}-3}
  done
  echo "$n$g"
}

table=$out_dir/perf-table.md
{
  echo "| link | command | instructions | peak RSS (KiB) | system calls | flash read (bytes) | flash written (bytes) | erase requests |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
} >"$table"
declare -A ir_of rss_of

for link in "${links[@]}"; do
  bin=$out_dir/$link/tool/bootvarctl
  for entry in "${cases[@]}"; do
    name=${entry%%|*}
    read -r -a args <<<"${entry#*|}"
    tag=$link-$(echo "$name" | tr ' /' '-_')
    board=$out_dir/board-run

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
    IFS='|' read -r rd wr er <<<"$(flash_figures "$board/ops.log")"

    # Instructions of the whole process.
    fresh_board "$board"
    on_board "$board" valgrind --tool=callgrind --callgrind-out-file="$runs/$tag.callgrind" \
      "$bin" "${args[@]}" >/dev/null 2>"$runs/$tag.valgrind.log" || true
    ir=$(awk '/^summary:/ { print $2 }' "$runs/$tag.callgrind")

    # Peak resident memory.
    fresh_board "$board"
    on_board "$board" /usr/bin/time -v -o "$runs/$tag.time" "$bin" "${args[@]}" >/dev/null 2>&1 || true
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$runs/$tag.time")

    # System calls, children included.
    fresh_board "$board"
    on_board "$board" strace -f -c -o "$runs/$tag.strace" "$bin" "${args[@]}" >/dev/null 2>&1 || true
    calls=$(awk '$NF == "total" { print $4 }' "$runs/$tag.strace")

    ir_of["$link|$name"]=$ir
    rss_of["$link|$name"]=$rss
    echo "| $link | $name | $(group "$ir") | $(group "$rss") | $(group "$calls") | $(group "$rd") | $(group "$wr") | $er |" >>"$table"
  done
done
rm -rf "$out_dir/board-run"

# --- Targets (static libstdc++, on the NAND device) ----------------------------------------------
verdict() {  # value limit
  if [ -z "$1" ]; then echo "not measured"; elif [ "$1" -le "$2" ]; then echo "met"; else echo "NOT met"; fi
}
t=static-libstdc++
max_rss=0
for entry in "${cases[@]}"; do
  r=${rss_of["$t|${entry%%|*}"]:-}
  [ -n "$r" ] && [ "$r" -gt "$max_rss" ] && max_rss=$r
done
{
  echo "## Cost of each command on the reference workload"
  echo
  echo "$nvars variables, $records bytes of records, in both copies of /dev/mtd7 (128 KiB) and /dev/env (64 KiB)"
  echo "on the simulated board; Release build of $(git -C "$root" describe --always --dirty 2>/dev/null || echo "this tree")."
  echo "Instructions: callgrind, whole process with the simulator preloaded. System calls: strace -f -c."
  echo
  cat "$table"
  echo
  echo "Targets with static libstdc++:"
  echo "print one /dev/mtd7 $(group "${ir_of["$t|print one /dev/mtd7"]:-0}") of 800,000 instructions ($(verdict "${ir_of["$t|print one /dev/mtd7"]:-}" 800000)),"
  echo "print all /dev/mtd7 $(group "${ir_of["$t|print all /dev/mtd7"]:-0}") of 800,000 ($(verdict "${ir_of["$t|print all /dev/mtd7"]:-}" 800000)),"
  echo "set /dev/mtd7 $(group "${ir_of["$t|set /dev/mtd7"]:-0}") of 1,200,000 ($(verdict "${ir_of["$t|set /dev/mtd7"]:-}" 1200000)),"
  echo "peak RSS at most $(group "$max_rss") of 1,536 KiB ($(verdict "$( [ "$max_rss" -gt 0 ] && echo "$max_rss")" 1536))."
} >"$report.tmp"
mv "$report.tmp" "$report"
cat "$report"
echo
echo "perf-report: $report, runs in $runs, $(( $(date +%s) - started )) s" >&2
