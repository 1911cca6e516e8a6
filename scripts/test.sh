#!/usr/bin/env bash
# Builds everything and runs every test suite. With arguments, runs only the
# named stages. Build folders: build/ (plain, warnings as errors) and
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

stage_plain() {
  cmake -S . -B build -DBOOTVARCTL_WERROR=ON
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
}

stage_asan() {
  cmake -S . -B build-asan -DBOOTVARCTL_WERROR=ON -DBOOTVARCTL_SANITIZE="address;undefined" \
        -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

all_stages=(plain asan)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")

scripts/setup.sh
for s in "${stages[@]}"; do
  echo "=== stage: $s"
  start=$(date +%s)
  "stage_$s"
  echo "=== stage $s passed in $(( $(date +%s) - start )) s"
done
echo "=== all stages passed: ${stages[*]}"
