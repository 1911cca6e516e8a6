#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build folder build-fuzz/) and runs each on the fixed
# seed corpus (made at build time from the images the unit tests use) and the regression inputs,
# with a fixed random seed, for a fixed number of inputs (or, with -t, for a time). Fails on any
# crash, leak, sanitizer report, failed check of a target or hang. Prints, per target, the
# executions reached and libFuzzer's coverage figures (cov: edges, ft: features) at the end.
#
# A run of a fixed number of inputs from the fixed corpus and seed tries as many inputs, and the
# same ones, however fast or loaded the machine (CI runs it so). A timed run tries as many as the
# machine manages in the time: for long campaigns by hand.
#
# Usage: scripts/fuzz.sh [options] [TARGET...] [-- LIBFUZZER-FLAGS...]
#   TARGET          fuzz_read, fuzz_save (default: both)
#   -n RUNS         inputs per target, the corpus included (default 10000 for fuzz_read, 650 for
#                   fuzz_save: some 60 s each on two cores of the project's machines while they do
#                   other work too, what the former timed runs of 60 s per target cost)
#   -t SECONDS      fuzz each target for SECONDS instead, however many inputs that makes
#   -s SEED         libFuzzer's random seed (default 1)
#   -c FOLDER       keep the corpus that grows in FOLDER/TARGET and start from it next time
#                   (default: a fresh temporary folder, so every run starts from the fixed corpus)
#   -r              afterwards, replay the final corpus through a build with source coverage
#                   (build-fuzz-cov/) and print the line, branch and function coverage of the
#                   library's environment code
#   -h              this text
# Longer runs: e.g. scripts/fuzz.sh -t 3600 -c fuzz-corpus -r, or, on more cores,
#   scripts/fuzz.sh -t 3600 -c fuzz-corpus -- -fork=4
# A failing input is left as build-fuzz/artifacts/TARGET/crash-* (or leak-*, timeout-*); replay it
# with build-fuzz/tests/fuzz/TARGET FILE. Fixed faults keep their input in tests/fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=""
seconds=""
seed=1
keep=""
report=0
targets=()
extra=()
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
        -n) runs="$2"; shift 2 ;;
        -t) seconds="$2"; shift 2 ;;
        -s) seed="$2"; shift 2 ;;
        -c) keep="$2"; shift 2 ;;
        -r) report=1; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; extra=("$@"); break ;;
        fuzz_read|fuzz_save) targets+=("$1"); shift ;;
        *) echo "fuzz.sh: unknown argument '$1' (see -h)" >&2; exit 2 ;;
    esac
done
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_read fuzz_save)
case "$runs" in *[!0-9]*) echo "fuzz.sh: -n needs a number of inputs" >&2; exit 2 ;; esac
case "$seconds" in *[!0-9]*) echo "fuzz.sh: -t needs a number of seconds" >&2; exit 2 ;; esac
if [ -n "$runs" ] && [ -n "$seconds" ]; then echo "fuzz.sh: -n or -t, not both" >&2; exit 2; fi
declare -A default_runs=([fuzz_read]=10000 [fuzz_save]=650)
# What bounds a target's run: its number of inputs, or the time. A run of a fixed number of inputs
# also leaves out libFuzzer's guidance by the operands of comparisons (-use_cmp=0), which include
# addresses that differ from one run to the next, and its look for new files in the corpus folder
# every second (-reload=0), which ties what it runs to the clock. So the inputs it tries follow
# from the seed, the corpus and what the target covers, not from the clock or the machine's speed
# or load. It reaches 493 and 1060 edges (fuzz_read, fuzz_save), the former 60 s runs with the
# guidance 491 and 1086; fuzz_save's later inputs include saves that take seconds each. Timed runs
# keep both.
bound() {  # TARGET -> the libFuzzer flags, one a line
    if [ -n "$seconds" ]; then
        echo "-max_total_time=$seconds"
    else
        echo "-runs=${runs:-${default_runs[$1]}}"
        echo "-use_cmp=0"
        echo "-reload=0"
    fi
}
# The same in words.
bound_text() {  # TARGET
    if [ -n "$seconds" ]; then echo "$seconds s"; else echo "${runs:-${default_runs[$1]}} inputs"; fi
}

jobs=$(nproc 2>/dev/null || echo 2)
build="build-fuzz"
export CC=clang CXX=clang++
cmake -S . -B "$build" -DBOOTVARCTL_FUZZ=ON -DBOOTVARCTL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

seeds="$build/tests/fuzz/seeds"
regressions=tests/fuzz/regressions
work=$(mktemp -d "${TMPDIR:-/tmp}/bootvarctl-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The simulated board of the runs, on a RAM file system when there is one.
board_root=/dev/shm; [ -d "$board_root" ] && [ -w "$board_root" ] || board_root="$work"

declare -A execs cover
failed=()
for t in "${targets[@]}"; do
    if [ -n "$keep" ]; then corpus="$keep/$t"; else corpus="$work/corpus-$t"; fi
    mkdir -p "$corpus" "$build/artifacts/$t"
    board=$(mktemp -d "$board_root/bootvarctl-fuzz-board.XXXXXX")
    log="$build/artifacts/$t/fuzz.log"
    echo "=== $t: $(bound_text "$t"), seed $seed, corpus $corpus"
    status=0
    # -timeout is a guard against a hung input only. Most inputs take milliseconds, but some saves
    # of large images take 6 to 8 s (fuzz_save, seed 1) and over 20 s on a loaded 2-core machine;
    # 300 s is many times that. Such slow inputs are reported (libFuzzer's slow-unit-* beyond 10 s),
    # not failed: how long an input takes is no verdict.
    mapfile -t bounds < <(bound "$t")
    FLASHSIM_DIR="$board" "$build/tests/fuzz/$t" -seed="$seed" "${bounds[@]}" -timeout=300 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
        ${extra[@]+"${extra[@]}"} "$corpus" "$seeds" "$regressions" >"$log" 2>&1 || status=$?
    rm -rf "$board"
    execs[$t]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cover[$t]=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -1 || true)
    slow=$(grep -c '^Slowest unit: ' "$log" || true)
    [ "$slow" -eq 0 ] || echo "--- $t: $slow slow-unit reports (inputs beyond 10 s; a report, not a failure)"
    if [ "$status" -ne 0 ] || grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|fuzz check failed|deadly signal|Test unit written to [^ ]*/(crash|leak|timeout|oom)-' "$log"; then
        failed+=("$t")
        echo "--- $t FAILED (exit status $status); the end of $log:"
        tail -n 40 "$log"
    fi
    echo "--- $t: ${execs[$t]:-?} executions, ${cover[$t]:-no coverage line}"
done

if [ "$report" -eq 1 ] && [ ${#failed[@]} -eq 0 ]; then
    # Source coverage of the final corpus: the same targets built with clang's coverage mapping,
    # run once over every input (-runs=0), and llvm-cov's report of the environment code.
    cov="build-fuzz-cov"
    cmake -S . -B "$cov" -DBOOTVARCTL_FUZZ=ON -DBOOTVARCTL_FUZZ_COVERAGE=ON -DBOOTVARCTL_WERROR=ON \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$cov" -j "$jobs" --target "${targets[@]}"
    rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
    binaries=()
    for t in "${targets[@]}"; do
        if [ -n "$keep" ]; then corpus="$keep/$t"; else corpus="$work/corpus-$t"; fi
        board=$(mktemp -d "$board_root/bootvarctl-fuzz-board.XXXXXX")
        FLASHSIM_DIR="$board" LLVM_PROFILE_FILE="$PWD/$cov/profiles/$t-%p.profraw" \
            "$cov/tests/fuzz/$t" -runs=0 "$corpus" "$seeds" "$regressions" >"$cov/profiles/$t.log" 2>&1
        rm -rf "$board"
        [ ${#binaries[@]} -eq 0 ] && binaries=("$cov/tests/fuzz/$t") || binaries+=(-object "$cov/tests/fuzz/$t")
    done
    llvm-profdata merge -sparse "$cov"/profiles/*.profraw -o "$cov/profiles/all.profdata"
    echo "=== source coverage of lib/Environment.cpp by the final corpus (${targets[*]})"
    llvm-cov report "${binaries[@]}" -instr-profile="$cov/profiles/all.profdata" -Xdemangler=llvm-cxxfilt \
        -show-functions lib/Environment.cpp | sed "s|$PWD/||; s/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g"
fi

echo "=== fuzzing summary"
for t in "${targets[@]}"; do
    echo "$t: ${execs[$t]:-?} executions ($(bound_text "$t")); final ${cover[$t]:-?}"
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED: ${failed[*]} (inputs and logs in $build/artifacts/)"
    exit 1
fi
echo "=== fuzzing passed: ${targets[*]}"
