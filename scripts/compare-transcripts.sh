#!/usr/bin/env bash
# Before/after comparison of everything the tool shows: runs the working tree's whole test suite
# twice, once on the tool built at BASE_REV and once on the working tree's tool, with every run of
# the tool recorded (tests/support/TranscriptLog.h), and compares the two logs record by record.
#
#   scripts/compare-transcripts.sh [-r] [BASE_REV] [-- CTEST_ARGS...]     (BASE_REV: default HEAD)
#
# -r prints only the report (the build and test output goes to build-compare/output.log).
# CTEST_ARGS go to both runs of ctest, e.g. "-- -E PowerCutCampaign" to leave a long test out.
#
# Whether a test passes does not matter here: a test that expects new behaviour fails on the old
# tool, and that is fine. What counts is that every run gave the same standard output, standard
# error (banner date and time aside), exit status and flash images after it. The erase, write,
# lock and unlock requests are compared too and counted apart: a change may make other requests
# and still leave the same bytes.
#
# Runs on a board marked with SimBoard::markNondeterministic (processes that race each other) are
# listed with the reason and left out of the comparison.
#
# Exit status: 0 when every record is identical in stdout, stderr, status and images; 1 when any
# differs or a run is on one side only; 2 on a usage or build error.
#
# Folders: build-compare/base-src (a git worktree at BASE_REV), build-compare/base (its tool,
# Release, dynamic link as the tests use), build-compare/work (the working tree, Release),
# build-compare/{base,work}.log (the transcript logs).
set -euo pipefail
# shellcheck disable=SC2034  # both read by lib.sh
lib_name=compare-transcripts lib_fail_status=2
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
root=$(pwd)

report_only=0
while getopts "rh" opt; do
    case $opt in
        r) report_only=1 ;;
        *)
            sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
            exit 2
            ;;
    esac
done
shift $((OPTIND - 1))
base_rev=HEAD
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    base_rev=$1
    shift
fi
[ $# -eq 0 ] || [ "$1" = "--" ] || fatal "usage: $0 [-r] [BASE_REV] [-- CTEST_ARGS...]"
[ $# -eq 0 ] || shift
ctest_args=("$@")

out=build-compare
mkdir -p "$out"
output_log=$root/$out/output.log
: >"$output_log"

# progress: a line on standard error, not with -r.
progress() { [ "$report_only" -eq 1 ] || say "$*" >&2; }
# quietly: runs a step, its output shown or, with -r, kept in output.log.
quietly() {
    if [ "$report_only" -eq 1 ]; then
        "$@" >>"$output_log" 2>&1
    else
        "$@"
    fi
}

base_sha=$(git rev-parse --verify --quiet "$base_rev^{commit}") || fatal "no such revision: $base_rev"

# --- The tool at BASE_REV ------------------------------------------------------------------------
# The worktree is kept between calls, so an unchanged base only rebuilds what changed.
worktree=$root/$out/base-src
if [ -e "$worktree/.git" ]; then
    quietly git -C "$worktree" checkout --quiet --detach --force "$base_sha"
else
    rm -rf "$worktree"
    git worktree prune
    quietly git worktree add --detach "$worktree" "$base_sha"
fi
progress "base tool at $base_rev ($(git rev-parse --short "$base_sha"))"
quietly cmake -S "$worktree" -B "$out/base" -DCMAKE_BUILD_TYPE=Release -DBOOTVARCTL_LINK=dynamic \
    -DBOOTVARCTL_TESTS=OFF
quietly cmake --build "$out/base" -j 2 --target bootvarctl
base_tool=$root/$out/base/tool/bootvarctl

# --- The working tree: its tool and its tests ----------------------------------------------------
progress "working tree's tool and tests"
quietly cmake -S . -B "$out/work" -DCMAKE_BUILD_TYPE=Release -DBOOTVARCTL_LINK=dynamic
quietly cmake --build "$out/work" -j 2
work_tool=$root/$out/work/tool/bootvarctl

# --- Two runs of the whole suite -----------------------------------------------------------------
for side in base work; do
    tool=$base_tool
    [ "$side" = work ] && tool=$work_tool
    progress "test suite on the $side tool"
    rm -f "$out/$side.log"
    # Failing tests are expected on one side or the other; the logs are what is compared.
    BOOTVARCTL_TOOL=$tool BOOTVARCTL_TRANSCRIPT_LOG=$root/$out/$side.log \
        quietly ctest --test-dir "$out/work" -j 2 "${ctest_args[@]}" || true
    [ -s "$out/$side.log" ] || fatal "no records in $out/$side.log"
done

# --- Record by record ----------------------------------------------------------------------------
# Fields (tab-separated): test, index, argv, faults, status, stdout, stderr, images, flash, racy.
echo "Transcripts of $base_rev ($(git rev-parse --short "$base_sha")) against the working tree"
awk -F '\t' -v base="$out/base.log" -v work="$out/work.log" '
    # The escaped text as lines: "\n" ends a line, "\\" is a backslash (kept escaped for display).
    function lines(text, arr,    n) {
        gsub(/\\\\/, "\001", text)
        n = split(text, arr, /\\n/)
        if (n > 0 && arr[n] == "") n--
        return n
    }
    function show(s) { gsub(/\001/, "\\\\", s); return s }
    # The first lines where two texts part, with the base side and the work side.
    function textDiff(name, a, b,    na, nb, la, lb, i, j, shown) {
        na = lines(a, la); nb = lines(b, lb)
        for (i = 1; i <= na && i <= nb && la[i] == lb[i]; i++) {}
        printf "    %s, from line %d:\n", name, i
        shown = 0
        for (j = i; j <= na && shown < 3; j++) { printf "      - %s\n", show(la[j]); shown++ }
        if (j <= na) printf "      - ... (%d more)\n", na - j + 1
        shown = 0
        for (j = i; j <= nb && shown < 3; j++) { printf "      + %s\n", show(lb[j]); shown++ }
        if (j <= nb) printf "      + ... (%d more)\n", nb - j + 1
    }
    function imageDiff(a, b,    na, nb, pa, pb, i, kv, ia, ib) {
        na = split(a, pa, ";"); nb = split(b, pb, ";")
        for (i = 1; i <= na; i++) { split(pa[i], kv, "="); ia[kv[1]] = kv[2] }
        for (i = 1; i <= nb; i++) { split(pb[i], kv, "="); ib[kv[1]] = kv[2] }
        printf "    images differ:"
        for (i in ia) if (!(i in ib) || ia[i] != ib[i]) printf " %s", i
        for (i in ib) if (!(i in ia)) printf " %s", i
        printf "\n"
    }
    FILENAME == base {
        key = $1 SUBSEP $2
        if (key in seen) dupes++
        seen[key] = 1; order[++n] = key; rec[key] = $0
        next
    }
    {
        key = $1 SUBSEP $2
        workRec[key] = $0
        if (!(key in seen)) { order[++n] = key; seen[key] = 1 }
    }
    END {
        compared = identical = flashDiffer = racy = onlyOne = 0
        for (k = 1; k <= n; k++) {
            key = order[k]
            split(key, id, SUBSEP)
            name = id[1] " #" id[2]
            if (!(key in rec) || !(key in workRec)) {
                # Counted per test and side: a test that stopped early (a failed assertion, a
                # timeout) leaves a run of them.
                onlyOne++
                side = (key in rec) ? "base" : "work"
                g = id[1] SUBSEP side
                if (!(g in oneCount)) { groups[++ng] = g; oneFirst[g] = id[2] }
                oneCount[g]++; oneLast[g] = id[2]
                continue
            }
            split(rec[key], a, "\t"); split(workRec[key], b, "\t")
            if (a[10] != "" || b[10] != "") {
                racy++
                skipped = skipped sprintf("  %s (%s): %s\n", name, show(a[3]), a[10] != "" ? a[10] : b[10])
                continue
            }
            compared++
            if (a[9] != b[9]) flashDiffer++
            same = a[3] == b[3] && a[4] == b[4] && a[5] == b[5] && a[6] == b[6] && a[7] == b[7] && a[8] == b[8]
            if (same) { identical++; continue }
            differing[++nd] = key
            A[key] = rec[key]; B[key] = workRec[key]
        }
        printf "records compared: %d\n", compared
        printf "identical in stdout, stderr, status and images: %d\n", identical
        printf "flash requests differ: %d\n", flashDiffer
        if (racy > 0) printf "left out as nondeterministic: %d\n%s", racy, skipped
        if (onlyOne > 0) printf "runs on one side only: %d\n", onlyOne
        for (i = 1; i <= ng; i++) {
            split(groups[i], gs, SUBSEP)
            printf "  %s: %d runs (#%s..#%s) only on the %s tool\n", gs[1], oneCount[groups[i]], oneFirst[groups[i]], oneLast[groups[i]], gs[2]
        }
        if (dupes > 0) printf "warning: %d records share a test name and index\n", dupes
        if (nd > 0) printf "differing records: %d\n", nd
        for (d = 1; d <= nd; d++) {
            key = differing[d]
            split(A[key], a, "\t"); split(B[key], b, "\t")
            split(key, id, SUBSEP)
            printf "  %s #%s: %s", id[1], id[2], show(a[3])
            if (a[4] != "") printf "  [faults %s]", show(a[4])
            printf "\n"
            if (a[3] != b[3] || a[4] != b[4]) printf "    the runs differ: %s [%s] / %s [%s]\n", show(a[3]), show(a[4]), show(b[3]), show(b[4])
            if (a[5] != b[5]) printf "    status: %s -> %s\n", a[5], b[5]
            if (a[6] != b[6]) textDiff("stdout", a[6], b[6])
            if (a[7] != b[7]) textDiff("stderr", a[7], b[7])
            if (a[8] != b[8]) imageDiff(a[8], b[8])
            if (a[9] != b[9]) printf "    flash requests: %s -> %s (count:digest)\n", a[9], b[9]
        }
        exit ((nd > 0 || onlyOne > 0) ? 1 : 0)
    }
' "$out/base.log" "$out/work.log"
