#!/usr/bin/env bash
# Runs the power-cut campaign on the simulated board: seeded random scenarios of sets, erases and
# copies on the four known locations, each step cut at random erase requests and bytes, and every
# cut followed by a boot read that must find the environment held before the step or the one being
# saved. Builds build-campaign/ first. Prints "N cuts, M environments lost" and the seed; on a
# failure, the seed, scenario and step of each, and how to replay it. Exit status 1 on any failure.
#
# Usage: scripts/power-cut-campaign.sh [-n CUTS] [-s SEED] [-j JOBS] [-r SCENARIO] [-b FOLDER]
#   -n CUTS      cuts to make in all (default 100000)
#   -s SEED      the campaign's seed (default 1); the same seed gives the same scenarios
#   -j JOBS      processes to run at once (default 1); each takes every JOBS-th scenario, so the
#                scenarios of a seed are the same whatever JOBS is
#   -r SCENARIO  replay that one scenario of the seed, printing every step and cut
#   -b FOLDER    build folder (default build-campaign); a folder of its own keeps a long run on the
#                binaries it started with while the tree goes on changing
#   -h           this text
# A failing scenario goes into tests/campaign/regressions.txt ("SEED SCENARIO # what failed"),
# which CTest replays.
set -euo pipefail
cd "$(dirname "$0")/.."

cuts=100000
seed=1
jobs=1
replay=""
build="build-campaign"
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
number() { case "$2" in '' | *[!0-9]*) echo "power-cut-campaign.sh: $1 needs a number" >&2; exit 2 ;; esac; }
while getopts "n:s:j:r:b:h" opt; do
  case "$opt" in
    n) number -n "$OPTARG"; cuts="$OPTARG" ;;
    s) number -s "$OPTARG"; seed="$OPTARG" ;;
    j) number -j "$OPTARG"; jobs="$OPTARG" ;;
    r) number -r "$OPTARG"; replay="$OPTARG" ;;
    b) build="$OPTARG" ;;
    h) usage; exit 0 ;;
    *) echo "power-cut-campaign.sh: see -h" >&2; exit 2 ;;
  esac
done
[ "$jobs" -ge 1 ] || { echo "power-cut-campaign.sh: -j must be at least 1" >&2; exit 2; }

cmake -S . -B "$build" -DBOOTVARCTL_WERROR=ON >/dev/null
cmake --build "$build" -j 2 --target power_cut_campaign bootvarctl flashsim >/dev/null
binary="$build/tests/power_cut_campaign"
filter="--gtest_filter=PowerCutCampaign.SeededRun"

if [ -n "$replay" ]; then
  BOOTVARCTL_CAMPAIGN_SEED="$seed" BOOTVARCTL_CAMPAIGN_SCENARIO="$replay" "$binary" "$filter" \
    | sed -n '/^\[ RUN/,/^\[  *\(OK\|FAILED\) /p' | sed '1d;$d'
  exit "${PIPESTATUS[0]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bootvarctl-campaign.XXXXXX")
trap 'rm -rf "$work"' EXIT
per_job=$(((cuts + jobs - 1) / jobs))
start=$(date +%s)
pids=()
for ((j = 0; j < jobs; ++j)); do
  BOOTVARCTL_CAMPAIGN_SEED="$seed" BOOTVARCTL_CAMPAIGN_CUTS="$per_job" BOOTVARCTL_CAMPAIGN_JOB="$j/$jobs" \
    "$binary" "$filter" >"$work/job$j.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

total=0 lost=0 scenarios=0 refused=0
for ((j = 0; j < jobs; ++j)); do
  line=$(grep '^campaign: [0-9]* cuts' "$work/job$j.log" || true)
  if [ -z "$line" ]; then
    echo "job $j of $jobs ended without a result:" >&2
    tail -20 "$work/job$j.log" >&2
    status=1
    continue
  fi
  read -r c l s r < <(echo "$line" | sed -E 's/^campaign: ([0-9]+) cuts, ([0-9]+) environments lost \(seed [0-9]+, ([0-9]+) scenarios, ([0-9]+) .*/\1 \2 \3 \4/')
  total=$((total + c)) lost=$((lost + l)) scenarios=$((scenarios + s)) refused=$((refused + r))
done
failures=$(cat "$work"/job*.log | grep '^campaign: FAILED' | sed 's/^campaign: FAILED /  /' || true)
if [ -n "$failures" ]; then
  echo "Failures (replay one with: scripts/power-cut-campaign.sh -s SEED -r SCENARIO):"
  echo "$failures"
fi
echo "$total cuts, $lost environments lost (seed $seed, $scenarios scenarios, $refused uncut commands refused," \
  "$jobs jobs, $(($(date +%s) - start)) s)"
exit "$status"
