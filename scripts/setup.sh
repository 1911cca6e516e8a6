#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need, when they are
# missing. Safe to run again; does nothing when everything is there.
set -euo pipefail

packages=(
  cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev            # fuzzing (libFuzzer)
  valgrind strace time                # performance report
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user   # board builds, ARM tests
  qemu-system-x86 kmod cpio xz-utils                        # kernel-driver tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
