# Shared parts of the scripts, sourced (not run) by them:
#   . "$(dirname "$0")/lib.sh"
# The sourcing script sets lib_name (the prefix of its messages) and may set lib_fail_status (the
# exit status of fatal, default 2) before or after sourcing.
#
#   say MESSAGE                 "NAME: MESSAGE" on standard output
#   fatal MESSAGE               "NAME: MESSAGE" on standard error, then exit with lib_fail_status
#   ensure_packages PACKAGE...  install the Debian packages that are missing (as root), or stop
#                               with their names and the command that installs them
#   run_stages LABEL SUMMARY STAGE...
#                               run the functions stage_STAGE in order, each with its time
#   deb_download CACHE PACKAGE[:ARCH]
#                               apt-get download into CACHE/debs once; prints the .deb's path
#   kernel_package META[:ARCH]  the versioned linux-image package META depends on
#   kernel_unpack CACHE PACKAGE[:ARCH] MODULE...
#                               the kernel, its device trees and MODULE... with their dependencies
#                               (module tree with depmod's indexes) unpacked once into
#                               CACHE/VERSION (vmlinuz, dtbs/, lib/modules/); prints that folder
#   busybox_static CACHE [ARCH] the static busybox of busybox-static, kept as CACHE/busybox
#   make_initramfs ROOT FILE    a newc cpio archive of the folder ROOT, owned by root
#   boot_guest LOG LIMIT QEMU-COMMAND...
#                               run the emulator for at most LIMIT s with its console in LOG, print
#                               the console (LOG.txt, without carriage returns) and turn the
#                               guest's verdict line into the status: 0 passed, 1 a check failed,
#                               2 no verdict, crash or time-out
# shellcheck shell=bash

lib_name=${lib_name:-$(basename "$0" .sh)}
lib_fail_status=${lib_fail_status:-2}

say() { echo "$lib_name: $*"; }
fatal() {
    echo "$lib_name: $*" >&2
    exit "$lib_fail_status"
}

lib_apt_updated=
apt_update_once() {
    [ -n "$lib_apt_updated" ] && return 0
    apt-get "$@" update -qq || fatal "apt-get update failed"
    lib_apt_updated=1
}

# The options that let apt see the package lists of a foreign architecture beside the machine's
# own, for downloads only (the machine's dpkg set-up is unchanged).
apt_arch_options() {  # ARCH
    if [ -n "$1" ] && [ "$1" != "$(dpkg --print-architecture)" ]; then
        echo "-o APT::Architectures::=$(dpkg --print-architecture) -o APT::Architectures::=$1"
    fi
}

ensure_packages() {  # PACKAGE...
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local cmd="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        fatal "missing packages: ${missing[*]} (run as root, or install them: $cmd)"
    fi
    say "installing ${missing[*]}"
    apt_update_once
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        fatal "installing the packages ${missing[*]} failed: $cmd"
}

run_stages() {  # LABEL SUMMARY STAGE...
    local label=$1 summary=$2 s start
    shift 2
    for s in "$@"; do
        echo "=== $label: $s"
        start=$(date +%s)
        "stage_$s"
        echo "=== $label $s passed in $(($(date +%s) - start)) s"
    done
    echo "=== $summary passed: $*"
}

deb_download() {  # CACHE PACKAGE[:ARCH]
    local cache=$1 pkg=${2%%:*} arch='' suffix=''
    case $2 in *:*) arch=${2#*:} ;; esac
    [ -n "$arch" ] && suffix=_$arch
    local opts
    read -r -a opts <<<"$(apt_arch_options "$arch")"
    mkdir -p "$cache/debs"
    if ! ls "$cache/debs/$pkg"_*"$suffix".deb >/dev/null 2>&1; then
        say "downloading $2" >&2
        (cd "$cache/debs" && apt-get "${opts[@]}" download -q -o APT::Sandbox::User=root "$2" >/dev/null) || {
            apt_update_once "${opts[@]}"
            (cd "$cache/debs" && apt-get "${opts[@]}" download -q -o APT::Sandbox::User=root "$2" >/dev/null)
        } || fatal "apt-get download $2 failed"
    fi
    # shellcheck disable=SC2012  # the names are Debian package file names
    ls "$cache/debs/$pkg"_*"$suffix".deb | tail -n 1
}

kernel_package() {  # META[:ARCH]
    local arch='' opts found
    case $1 in *:*) arch=${1#*:} ;; esac
    read -r -a opts <<<"$(apt_arch_options "$arch")"
    lookup() {
        apt-cache "${opts[@]}" depends "$1" 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-[a-z0-9]*\)\(:[a-z0-9]*\)\{0,1\}$/\1/p' | head -n 1
    }
    found=$(lookup "$1")
    if [ -z "$found" ]; then
        apt_update_once "${opts[@]}"
        found=$(lookup "$1")
    fi
    [ -n "$found" ] || fatal "apt offers no kernel package for $1"
    echo "$found"
}

kernel_unpack() {  # CACHE PACKAGE[:ARCH] MODULE...
    local cache=$1 spec=$2
    shift 2
    local pkg=${spec%%:*}
    local kver=${pkg#linux-image-}
    local kdir=$cache/$kver
    # The marker holds the module list, so that a guest needing other modules unpacks again.
    if [ "$(cat "$kdir/ready" 2>/dev/null)" != "$*" ]; then
        local deb
        deb=$(deb_download "$cache" "$spec")
        say "unpacking $(basename "$deb")" >&2
        rm -rf "$kdir" "$kdir.tmp"
        mkdir -p "$kdir.tmp" "$kdir/lib/modules/$kver"
        dpkg-deb -x "$deb" "$kdir.tmp"
        depmod -b "$kdir.tmp" "$kver" 2>/dev/null
        local tree=$kdir.tmp/lib/modules/$kver m line f
        # The modules the guest loads and everything they depend on.
        for m in "$@"; do
            line=$(grep -E "(^|/)$m\.ko(\.xz)?:" "$tree/modules.dep") || fatal "$kver has no $m.ko"
            for f in ${line/:/}; do
                mkdir -p "$kdir/lib/modules/$kver/$(dirname "$f")"
                cp "$tree/$f" "$kdir/lib/modules/$kver/$f"
            done
        done
        depmod -b "$kdir" "$kver" 2>/dev/null
        cp "$kdir.tmp/boot/vmlinuz-$kver" "$kdir/vmlinuz"
        if [ -d "$kdir.tmp/usr/lib/linux-image-$kver" ]; then
            cp -r "$kdir.tmp/usr/lib/linux-image-$kver" "$kdir/dtbs"
        fi
        rm -rf "$kdir.tmp"
        echo "$*" >"$kdir/ready"
        # Keep only this kernel of its flavour: older unpacked trees and packages go.
        local flavour=${kver##*-} old
        for old in "$cache"/[0-9]*-"$flavour" "$cache"/debs/linux-image-*-"$flavour"_*.deb; do
            [ -e "$old" ] || continue
            case $old in "$kdir" | "$deb") ;; *) rm -rf "$old" ;; esac
        done
    fi
    echo "$kdir"
}

busybox_static() {  # CACHE [ARCH]
    local cache=$1 arch=${2:-}
    if [ ! -x "$cache/busybox" ]; then
        local deb
        deb=$(deb_download "$cache" "busybox-static${arch:+:$arch}")
        rm -rf "$cache/busybox.tmp"
        dpkg-deb -x "$deb" "$cache/busybox.tmp"
        cp "$cache/busybox.tmp/bin/busybox" "$cache/busybox"
        rm -rf "$cache/busybox.tmp"
    fi
}

make_initramfs() {  # ROOT FILE
    (cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$2"
}

# The guest's /init prints "guest: verdict N" (0 passed, 1 a check failed, 2 set-up failure) as
# its last word; a guest that never prints it crashed, hung or could not start.
boot_guest() {  # LOG LIMIT QEMU-COMMAND...
    local log=$1 limit=$2 rc verdict
    shift 2
    : >"$log"
    set +e
    timeout "$limit" "$@" -serial "file:$log" </dev/null
    rc=$?
    set -e
    tr -d '\r' <"$log" >"$log.txt"
    cat "$log.txt"
    [ $rc -eq 124 ] && { say "the guest did not finish within $limit s (console log: $log.txt)" >&2; return 2; }
    verdict=$(sed -n 's/^guest: verdict \([0-9]\) after .*/\1/p' "$log.txt" | tail -n 1)
    case $verdict in
        0 | 1) return "$verdict" ;;
        *) say "the guest gave no verdict (qemu exit status $rc; console log: $log.txt)" >&2
           return 2 ;;
    esac
}
