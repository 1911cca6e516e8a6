#!/usr/bin/env bash
# The fully static armhf build on a 32-bit ARM kernel's own NAND driver: boots Debian's armmp kernel
# (linux-image-armmp) on qemu-system-arm -M virt with an initramfs holding busybox, the kernel's
# nandsim module and the static bootvarctl, runs a few commands on the NAND devices and checks what
# they print and what they leave in flash, and reports the boot time.
#
# The armmp kernel has no RAM-backed NOR driver (mtdram, phram, block2mtd and physmap-of are not
# built), so the SPI NOR devices (/dev/env, /dev/spi_m25p40) do not exist in this guest: it checks
# the NAND devices only. The SPI NOR half runs on the workstation's kernel (scripts/kernel-tests.sh)
# and on the simulator (scripts/cross-test.sh).
#
# Needs (installed with apt-get when missing, as root): qemu-system-arm, kmod, cpio, the armhf
# cross compiler. The kernel and busybox packages (armhf) are fetched with apt-get download into the
# cache folder, ${BOOTVARCTL_ARMVM_CACHE:-${XDG_CACHE_HOME:-~/.cache}/bootvarctl-armvm}.
# Exit status: 0 every check passed, 1 a check failed, 2 set-up failure or no verdict.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${BOOTVARCTL_ARMVM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bootvarctl-armvm}
build=$repo/build-cross/vm-armhf
limit=${BOOTVARCTL_VM_TIMEOUT:-300}
start=$(date +%s)

say() { echo "armhf-vm: $*"; }
fail() { echo "armhf-vm: $*" >&2; exit 2; }

# apt with the armhf package lists beside the machine's own (the machine's dpkg set-up is unchanged)
apt_arch=(-o APT::Architectures::="$(dpkg --print-architecture)" -o APT::Architectures::=armhf)

need=()
for pair in qemu-system-arm:qemu-system-arm depmod:kmod cpio:cpio arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf \
            cmake:cmake make:make; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || fail "missing packages: ${need[*]} (run as root, or install them)"
  say "installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# --- kernel, nandsim and busybox (armhf) --------------------------------------------------------
mkdir -p "$cache/debs"
kernel_package() {
  apt-cache "${apt_arch[@]}" depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get "${apt_arch[@]}" update -qq || fail "apt-get update with the armhf lists failed"
  pkg=$(kernel_package)
fi
[ -n "$pkg" ] || fail "apt offers no linux-image-*-armmp for armhf"
kver=${pkg#linux-image-}

download() {  # PACKAGE (armhf): into the cache, once
  if ! ls "$cache/debs/$1"_*_armhf.deb >/dev/null 2>&1; then
    say "downloading $1:armhf" >&2
    (cd "$cache/debs" && apt-get "${apt_arch[@]}" download -q -o APT::Sandbox::User=root "$1:armhf" >/dev/null) ||
      fail "apt-get download $1:armhf failed"
  fi
  ls "$cache/debs/$1"_*_armhf.deb | tail -n 1
}

kdir=$cache/$kver
if [ ! -e "$kdir/ready" ]; then
  deb=$(download "$pkg")
  rm -rf "$kdir" "$kdir.tmp"
  mkdir -p "$kdir.tmp"
  dpkg-deb -x "$deb" "$kdir.tmp"
  nandsim=$(cd "$kdir.tmp" && find "lib/modules/$kver" -name 'nandsim.ko*' | head -n 1)
  [ -n "$nandsim" ] || fail "$kver has no nandsim module"
  mkdir -p "$kdir/$(dirname "$nandsim")"
  cp "$kdir.tmp/$nandsim" "$kdir/$nandsim"
  cp "$kdir.tmp/boot/vmlinuz-$kver" "$kdir/vmlinuz"
  rm -rf "$kdir.tmp"
  touch "$kdir/ready"
fi
if [ ! -x "$cache/busybox" ]; then
  deb=$(download busybox-static)
  rm -rf "$cache/busybox.tmp"
  dpkg-deb -x "$deb" "$cache/busybox.tmp"
  cp "$cache/busybox.tmp/bin/busybox" "$cache/busybox"
  rm -rf "$cache/busybox.tmp"
fi

# --- the static tool ----------------------------------------------------------------------------
say "building the static armhf bootvarctl in $build"
cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-linux-gnueabihf.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBOOTVARCTL_LINK=static -DBOOTVARCTL_TESTS=OFF -DBOOTVARCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target bootvarctl >/dev/null

# --- initramfs ----------------------------------------------------------------------------------
guest=$build/guest
root=$guest/root
rm -rf "$guest"
mkdir -p "$root/bin"
cp "$cache/busybox" "$root/bin/busybox"
arm-linux-gnueabihf-strip -o "$root/bin/bootvarctl" "$build/tool/bootvarctl"
cp -a "$kdir/lib" "$root/"
depmod -b "$root" "$kver" 2>/dev/null
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
# The guest: the kernel's nandsim as the board's three NAND environment partitions (1 MiB each,
# 128 KiB erase blocks, 2 KiB pages), then the checks. /dev holds only the board's names.
/bin/busybox mkdir -p /proc /sys /kdev /dev /tmp
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /kdev
exec </kdev/console >/kdev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev
cp -a /kdev/null /kdev/console /dev/
echo "guest: user space after $(cut -d' ' -f1 /proc/uptime) s, kernel $(uname -r) $(uname -m)"
verdict() { echo "guest: $passed passed, $failed failed"; sync; poweroff -f; }

passed=0 failed=0
check() {  # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); echo "PASS $1"
  else failed=$((failed + 1)); echo "FAIL $1: expected '$2', got '$3'"; fi
}

modprobe nandsim id_bytes=0x20,0xa1,0x00,0x15 overridesize=5 parts=8,8,8 || { echo "guest: modprobe nandsim failed"; failed=1; verdict; }
for d in /sys/class/mtd/mtd*; do
  case "$d" in *ro) continue ;; esac
  case "$(cat "$d/name")" in
    "NAND simulator partition 0") node=/dev/environment ;;
    "NAND simulator partition 1") node=/dev/mtd1 ;;
    "NAND simulator partition 2") node=/dev/mtd7 ;;
    *) continue ;;
  esac
  devno=$(cat "$d/dev")
  mknod "$node" c "${devno%%:*}" "${devno##*:}"
done
echo "guest: flash ready after $(cut -d' ' -f1 /proc/uptime) s"

# bytes COUNT OFFSET DEVICE: hex bytes read through the kernel's driver
bytes() { dd if="$3" bs=2048 skip=$(($2 / 2048)) count=1 2>/dev/null | head -c $(($2 % 2048 + $1)) | tail -c "$1" | hexdump -v -e '1/1 "%02x"'; }

bootvarctl /dev/mtd7 >/tmp/out 2>/tmp/err; status=$?
check "print all on erased flash fails" 255 "$status"
check "both copies reported invalid" "$(printf 'Env0\tCRC: failed\tNum: -1\nEnv1\tCRC: failed\tNum: -1')" "$(grep '^Env' /tmp/err)"
bootvarctl /dev/mtd7 bootdelay 5 >/dev/null 2>&1; check "set on erased flash" 0 $?
bootvarctl /dev/mtd7 bootcmd "run boot_a" >/dev/null 2>/tmp/err; check "second set" 0 $?
check "the second set reads back its own image" "CRC check: ok" "$(grep '^CRC check' /tmp/err)"
value=$(bootvarctl /dev/mtd7 bootdelay 2>/dev/null); status=$?
check "print one: status" 0 "$status"
check "print one: the bare value on standard output" 5 "$value"
# Copy 1 at 0xC0000 holds the first save (number 0), copy 0 at 0x60000 the second (number 1).
check "copy 1 at 0xC0000: save number and first record" "00$(printf 'bootdelay=5' | hexdump -v -e '1/1 "%02x"')00" "$(bytes 13 $((0xC0000 + 4)) /dev/mtd7)"
check "copy 0 at 0x60000: save number and first record" "01$(printf 'bootcmd=run boot_a' | hexdump -v -e '1/1 "%02x"')00" "$(bytes 20 $((0x60000 + 4)) /dev/mtd7)"
bootvarctl /dev/mtd7 /dev/environment >/dev/null 2>&1; check "copy to /dev/environment" 0 $?
check "the copy's variables" "run boot_a" "$(bootvarctl /dev/environment bootcmd 2>/dev/null)"
echo "guest: checks done after $(cut -d' ' -f1 /proc/uptime) s"
verdict
EOF
chmod 755 "$root/init"
initrd=$guest/initramfs.cpio
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$initrd"

# --- boot ---------------------------------------------------------------------------------------
log=$guest/console.log
say "booting $kver on qemu-system-arm -M virt (tcg), time limit $limit s"
boot=$(date +%s%N)
set +e
timeout "$limit" qemu-system-arm -M virt -cpu cortex-a15 -m 512 -smp 1 -display none -monitor none -no-reboot \
  -net none -serial "file:$log" -kernel "$kdir/vmlinuz" -initrd "$initrd" \
  -append "console=ttyAMA0 panic=-1 quiet loglevel=3" </dev/null
rc=$?
set -e
end=$(date +%s%N)
tr -d '\r' <"$log" >"$log.txt"
cat "$log.txt"
ms=$(( (end - boot) / 1000000 ))
say "qemu ran $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s (boot to user space: $(sed -n 's/^guest: user space after \([0-9.]*\) s.*/\1/p' "$log.txt") s of guest time); whole run $(( $(date +%s) - start )) s"
[ $rc -eq 124 ] && fail "the guest did not finish within $limit s (console log: $log.txt)"
counts=$(sed -n 's/^guest: \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log.txt" | tail -n 1)
[ -n "$counts" ] || fail "the guest gave no verdict (qemu exit status $rc; console log: $log.txt)"
echo "armhf-vm: $counts"
case $counts in *" 0 failed") exit 0 ;; *) exit 1 ;; esac
