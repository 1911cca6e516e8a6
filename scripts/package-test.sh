#!/usr/bin/env bash
# The build that distributions expect, and the project built the way OpenEmbedded and Buildroot
# build it (packaging/openembedded/, packaging/buildroot/bootvarctl/).
#
#   scripts/package-test.sh                    every stage: reproducible kinds oe buildroot
#   scripts/package-test.sh kinds oe           only the stages named
#
#   reproducible  two copies of the tree in folders of different path lengths, built with the same
#                 SOURCE_DATE_EPOCH, in Release and with no build type, with and without
#                 OpenEmbedded's prefix-map flags, every build with -Wdate-time -Werror=date-time:
#                 the installed trees must be identical, byte for byte, and name no build folder
#   kinds         the shared library (SONAME, links, exports) and the static-only build (no .so,
#                 configured without GoogleTest, no tests found); a pkg-config consumer and a CMake
#                 consumer against each installed tree; the tool's link modes beside the shared
#                 library; a Ninja build after which git status is clean
#   oe            cross build for armhf as OpenEmbedded's cmake class runs it, with the recipe's
#                 EXTRA_OECMAKE: generated toolchain file, Ninja, no build type
#   buildroot     cross builds for armhf as Buildroot's cmake-package runs them, with the package's
#                 CONF_OPTS: in-source Makefiles builds, shared and static-only, installed to
#                 staging and target; git status is clean after each
#   The cross stages check the installed files, run the tool under qemu-arm and build a pkg-config
#   consumer and a CMake consumer (tests/consumer/) against the staging tree.
#
# Everything is built under build-package/ (copies of the tree, build folders, installed trees).
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name=package-test
lib_fail_status=1
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
src=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
out=$src/build-package
triplet=arm-linux-gnueabihf
sysroot=/usr/$triplet
mkdir -p "$out"

# The date every reproducible build is given: the commit's.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH

# copy_tree DEST: the tree's files as they are in the working tree (tracked ones and new ones that
# are not ignored), as a git repository of one commit, so that git status can tell what a build
# changed or left in it.
copy_tree() {
    local dest=$1
    rm -rf "$dest"
    mkdir -p "$dest"
    git ls-files -z -co --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$dest"
    (
        cd "$dest"
        git init -q
        git add -A
        git -c user.name=package-test -c user.email=package-test@localhost commit -q -m copy
    )
}

# The tree must be as committed: no tracked file changed, nothing left that is not ignored.
expect_clean() {  # TREE WHAT
    local changes
    changes=$(git -C "$1" status --porcelain --untracked-files=all)
    if [ -n "$changes" ]; then
        echo "$changes" >&2
        fatal "$2 left the tree changed (above)"
    fi
    say "$2: git status clean"
}

# OpenEmbedded's compiler flags for a recipe whose sources are in S and build folder is B (the
# security flags, the debugging information with its paths rewritten, -Werror=date-time).
oe_cflags() {  # S B
    local dbg=/usr/src/debug/bootvarctl/0.1.0
    echo "-O2 -pipe -g -feliminate-unused-debug-types -fmacro-prefix-map=$1=$dbg" \
         "-fdebug-prefix-map=$1=$dbg -ffile-prefix-map=$1=$dbg -fmacro-prefix-map=$2=$dbg" \
         "-fdebug-prefix-map=$2=$dbg -fdebug-prefix-map=$sysroot= -fmacro-prefix-map=$sysroot=" \
         "-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security" \
         "-Werror=format-security -Wdate-time -Werror=date-time"
}
oe_ldflags() { echo "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now"; }

# The installed tree's files, links and folders, one a line ("f path", "l path -> target").
listing() { (cd "$1" && find . -mindepth 1 \( -type l -printf '%y %P -> %l\n' \) -o -printf '%y %P\n' | LC_ALL=C sort); }

libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$1/CMakeCache.txt"; }

# The files a build installs below ROOT: KIND is shared (the shared library beside the archive) or
# static; LIBDIR is the build's CMAKE_INSTALL_LIBDIR.
expect_installed() {  # ROOT KIND LIBDIR
    local root=$1 kind=$2 l=usr/$3 expected
    expected=(
        "f usr/bin/bootvarctl"
        "f usr/include/bootenv/DeviceLock.h"
        "f usr/include/bootenv/EnvTransaction.h"
        "f usr/include/bootenv/Environment.h"
        "f usr/include/bootenv/SerialFlash.h"
        "f usr/include/bootenv/SignalHold.h"
        "f usr/include/bootenv/sector_protect.h"
        "f $l/libbootenv.a"
        "f $l/cmake/bootenv/bootenvConfig.cmake"
        "f $l/cmake/bootenv/bootenvConfigVersion.cmake"
        "f $l/cmake/bootenv/bootenvStaticTargets.cmake"
        "f $l/cmake/bootenv/bootenvStaticTargets-release.cmake"
        "f $l/pkgconfig/bootenv.pc"
        "f usr/share/man/man1/bootvarctl.1"
    )
    if [ "$kind" = shared ]; then
        expected+=(
            "f $l/libbootenv.so.0.1.0"
            "l $l/libbootenv.so.0 -> libbootenv.so.0.1.0"
            "l $l/libbootenv.so -> libbootenv.so.0"
            "f $l/cmake/bootenv/bootenvSharedTargets.cmake"
            "f $l/cmake/bootenv/bootenvSharedTargets-release.cmake"
        )
    fi
    if ! diff -u <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(listing "$root" | grep -v '^d '); then
        fatal "$root: the installed files differ from the expected ones (- expected, + installed)"
    fi
}

# The shared library's SONAME and what the installed tool needs.
expect_soname() {  # READELF LIBRARY
    local soname
    soname=$("$1" -d "$2" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libbootenv.so.0 ] || fatal "$2: SONAME '$soname', not libbootenv.so.0"
    say "$(basename "$2"): SONAME $soname"
}
needed() { "$1" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -; }
expect_needs() {  # READELF BINARY yes|no
    local libs
    libs=$(needed "$1" "$2")
    case " $libs " in
        *" libbootenv.so.0 "*) [ "$3" = yes ] || fatal "$2 needs libbootenv.so.0 ($libs)" ;;
        *) [ "$3" = no ] || fatal "$2 does not need libbootenv.so.0 ($libs)" ;;
    esac
}

# --- Reproducible installs ----------------------------------------------------------------------

# repro_build NAME DIR BUILD-TYPE(or "") GENERATOR PREFIX-MAPS(yes|no): configures, builds and
# installs the copy in DIR into DIR/stage, with the shared library.
repro_build() {
    local name=$1 dir=$2 type=$3 generator=$4 maps=$5 flags="-Wdate-time -Werror=date-time"
    local build=$dir/build-$name typeopt=()
    [ "$maps" = yes ] && flags=$(oe_cflags "$dir" "$build")
    [ -n "$type" ] && typeopt=(-DCMAKE_BUILD_TYPE="$type")
    rm -rf "$build" "$dir/stage-$name"
    cmake -S "$dir" -B "$build" -G "$generator" "${typeopt[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
          -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
          >"$build.log" 2>&1 || { cat "$build.log"; fatal "$name: configure failed"; }
    cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { cat "$build.log"; fatal "$name: build failed"; }
    DESTDIR=$dir/stage-$name cmake --build "$build" --target install >>"$build.log" 2>&1 ||
        { cat "$build.log"; fatal "$name: install failed"; }
}

stage_reproducible() {
    local a=$out/repro/a b=$out/repro/a-checkout-in-a-folder-with-a-longer-name/b
    copy_tree "$a"
    copy_tree "$b"
    local config name type generator maps
    # name:build type:generator:prefix maps
    for config in "release:Release:Unix Makefiles:no" "release-prefix-map:Release:Ninja:yes" \
                  "no-type::Ninja:no" "no-type-prefix-map::Unix Makefiles:yes"; do
        IFS=: read -r name type generator maps <<<"$config"
        repro_build "$name" "$a" "$type" "$generator" "$maps"
        repro_build "$name" "$b" "$type" "$generator" "$maps"
        local sa=$a/stage-$name sb=$b/stage-$name
        diff <(listing "$sa") <(listing "$sb") || fatal "$name: the two installs hold different files"
        local f count=0
        while read -r f; do
            cmp -s "$sa/$f" "$sb/$f" || fatal "$name: $f differs between the two installs"
            count=$((count + 1))
        done < <(cd "$sa" && find . -type f | LC_ALL=C sort)
        # Neither the copy's nor the build folder's path is in any installed file.
        if grep -rlF -e "$a" -e "$b" "$sa" "$sb"; then
            fatal "$name: the files above hold a build path"
        fi
        say "$name (build type ${type:-none}, $generator, prefix maps $maps): $count installed files" \
            "identical from $(basename "$a")/ and $(basename "$(dirname "$b")")/b/, no build path in them"
    done
}

# --- The two kinds of library, and their consumers ----------------------------------------------

# consumers ROOT LIBDIR KIND PREFIX: builds tests/consumer against the tree installed in ROOT through
# pkg-config and through the CMake package, runs each, and checks whether it needs the shared
# library. With PREFIX a cross prefix (arm-linux-gnueabihf-), the consumers are cross-built and run
# under qemu-arm.
consumers() {
    local root=$1 libdir=$2 kind=$3 cross=${4:-} dir name
    name=${root#"$out"/}
    dir=$out/consumers/${name//\//-}
    rm -rf "$dir"
    mkdir -p "$dir"
    local readelf=${cross}readelf runner=() toolchain=()
    if [ -n "$cross" ]; then
        runner=(qemu-arm -L "$sysroot" -E "LD_LIBRARY_PATH=$root/usr/$libdir")
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" -DCMAKE_FIND_ROOT_PATH="$root")
    else
        runner=(env "LD_LIBRARY_PATH=$root/usr/$libdir")
        toolchain=(-DCMAKE_PREFIX_PATH="$root/usr")
    fi
    # pkg-config as a cross build's pkg-config runs: the .pc of the tree, its paths below the tree.
    local pc=(env "PKG_CONFIG_LIBDIR=$root/usr/$libdir/pkgconfig" "PKG_CONFIG_SYSROOT_DIR=$root" pkg-config)
    local static=()
    [ "$kind" = static ] && static=(--static)
    local flags
    read -r -a flags <<<"$("${pc[@]}" "${static[@]}" --cflags --libs bootenv)"
    "${cross}g++" -std=c++17 -o "$dir/pkgconfig-consumer" tests/consumer/main.cpp "${flags[@]}"
    local targets=(bootenv::bootenv)
    [ "$kind" = shared ] && targets+=(bootenv::bootenv_static)
    local programs=("$dir/pkgconfig-consumer") t
    for t in "${targets[@]}"; do
        local b=$dir/cmake-${t#bootenv::}
        cmake -S tests/consumer -B "$b" "${toolchain[@]}" -DBOOTENV_TARGET="$t" >"$b.log" 2>&1 &&
            cmake --build "$b" >>"$b.log" 2>&1 || { cat "$b.log"; fatal "the CMake consumer of $t failed to build"; }
        programs+=("$b/bootenv_consumer")
    done
    local p output
    for p in "${programs[@]}"; do
        # Its standard error holds the library's own messages (an environment not open).
        output=$("${runner[@]}" "$p" 2>"$dir/stderr") || { cat "$dir/stderr" >&2; fatal "$p failed: $output"; }
        [ "$output" = "bootenv consumer: ok" ] || { cat "$dir/stderr" >&2; fatal "$p printed '$output'"; }
    done
    # A program of a shared tree needs the shared library, except the one linked to the archive.
    expect_needs "$readelf" "$dir/pkgconfig-consumer" "$([ "$kind" = shared ] && echo yes || echo no)"
    expect_needs "$readelf" "$dir/cmake-bootenv/bootenv_consumer" "$([ "$kind" = shared ] && echo yes || echo no)"
    [ "$kind" = shared ] && expect_needs "$readelf" "$dir/cmake-bootenv_static/bootenv_consumer" no
    say "$name: pkg-config and CMake consumers ($(printf '%s ' "${targets[@]}"| sed 's/ $//')) built and ran"
}

stage_kinds() {
    local tree=$out/kinds/src
    copy_tree "$tree"
    # The shared library beside the archive (the reproducible stage's build, or a new one).
    local shared=$out/kinds/shared
    rm -rf "$shared" "$out/kinds/stage-shared"
    cmake -S "$tree" -B "$shared" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON >/dev/null
    cmake --build "$shared" -j "$jobs" >/dev/null
    DESTDIR=$out/kinds/stage-shared cmake --install "$shared" >/dev/null
    local libdir
    libdir=$(libdir_of "$shared")
    expect_installed "$out/kinds/stage-shared" shared "$libdir"
    expect_soname readelf "$out/kinds/stage-shared/usr/$libdir/libbootenv.so.0.1.0"
    expect_needs readelf "$out/kinds/stage-shared/usr/bin/bootvarctl" yes
    cmake -DNM=nm -DARCHIVE="$shared/lib/libbootenv.a" -DSHARED="$shared/lib/libbootenv.so" \
          -P cmake/check-exports.cmake
    consumers "$out/kinds/stage-shared" "$libdir" shared

    # The tool's static link modes take the archive also where the shared library is built.
    local mode
    for mode in static-libstdc++ static; do
        cmake -S "$tree" -B "$shared" -DBOOTVARCTL_LINK=$mode >/dev/null
        cmake --build "$shared" -j "$jobs" --target bootvarctl >/dev/null
        expect_needs readelf "$shared/tool/bootvarctl" no
        say "link mode $mode beside the shared library: the tool needs $(needed readelf "$shared/tool/bootvarctl" |
            sed 's/^$/nothing/')"
    done

    # Static libraries only, with Ninja, on a machine without GoogleTest as far as CMake can tell:
    # BUILD_TESTING=OFF must not look for it, and the build has no tests. (The same configure with
    # tests on must fail, or the check proves nothing.)
    local static_build=$tree/build-static
    if cmake -S "$tree" -B "$out/kinds/gtest-probe" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null 2>&1; then
        fatal "a configure with the tests on and GoogleTest hidden succeeded: the check below proves nothing"
    fi
    cmake -S "$tree" -B "$static_build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF \
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >/dev/null
    local tests
    tests=$(ctest --test-dir "$static_build" -N | sed -n 's/^Total Tests: //p')
    [ "$tests" = 0 ] || fatal "BUILD_TESTING=OFF: ctest finds $tests tests"
    say "BUILD_TESTING=OFF: configured without GoogleTest, ctest finds no tests"
    cmake --build "$static_build" -j "$jobs" >/dev/null
    rm -rf "$out/kinds/stage-static"
    DESTDIR=$out/kinds/stage-static cmake --install "$static_build" >/dev/null
    expect_installed "$out/kinds/stage-static" static "$(libdir_of "$static_build")"
    expect_needs readelf "$out/kinds/stage-static/usr/bin/bootvarctl" no
    consumers "$out/kinds/stage-static" "$(libdir_of "$static_build")" static
    expect_clean "$tree" "a Ninja build in build-static/"
    report_sizes "$out/kinds/stage-shared" "$libdir" strip "host, shared"
    report_sizes "$out/kinds/stage-static" "$libdir" strip "host, static only"
}

# The size in bytes of the installed program and shared library, stripped as the board's image
# is, and of the archive as installed.
report_sizes() {  # ROOT LIBDIR STRIP LABEL
    local root=$1 l=usr/$2 f line=() tmp
    tmp=$(mktemp)
    for f in usr/bin/bootvarctl "$l/libbootenv.so.0.1.0"; do
        [ -f "$root/$f" ] || continue
        "$3" -o "$tmp" "$root/$f"
        line+=("$(basename "$f") $(stat -c %s "$tmp")")
    done
    rm -f "$tmp"
    line+=("libbootenv.a $(stat -c %s "$root/$l/libbootenv.a") (as installed)")
    say "sizes in bytes, $4, stripped: $(printf '%s, ' "${line[@]}" | sed 's/, $//')"
}

# The tool of an installed cross-built tree runs under the emulator: no arguments, the usage text
# on standard output and exit status 255.
expect_tool_runs() {  # ROOT LIBDIR
    local status=0 usage
    usage=$(qemu-arm -L "$sysroot" -E "LD_LIBRARY_PATH=$1/usr/$2" "$1/usr/bin/bootvarctl" 2>/dev/null) || status=$?
    if [ $status -ne 255 ] || ! grep -q '^Usage: $' <<<"$usage"; then
        fatal "$1/usr/bin/bootvarctl under qemu-arm: exit status $status, no usage text"
    fi
    say "${1#"$out"/}: the installed tool runs under qemu-arm and prints its usage text"
}

# --- OpenEmbedded ---------------------------------------------------------------------------------

# The value of a variable of a BitBake recipe: assignments with =, ?= and += and :append, values in
# double quotes over lines ended by a backslash. Anything else that would change the variable (an
# expansion, an override, :remove) stops the script: the CI must build what the recipe says.
recipe_var() {  # RECIPE VAR
    python3 - "$1" "$2" <<'EOF'
import re, sys
path, var = sys.argv[1], sys.argv[2]
text = re.sub(r"\\\n", " ", open(path).read())
value = None
for line in text.splitlines():
    m = re.match(r"\s*" + re.escape(var) + r"(:append|:prepend|:remove|:[\w-]+)?\s*(\?\?=|\?=|\+=|=\+|\.=|=)\s*\"(.*)\"\s*$", line)
    if not m:
        if re.match(r"\s*" + re.escape(var) + r"\b", line):
            sys.exit(f"{path}: cannot read this assignment of {var}: {line.strip()}")
        continue
    override, op, v = m.groups()
    if "${" in v or override not in (None, ":append") or op not in ("=", "?=", "+="):
        sys.exit(f"{path}: {var} is set in a way this script does not evaluate: {line.strip()}")
    if override == ":append" or op == "+=":
        value = (value or "") + (" " if op == "+=" else "") + v
    elif op == "?=":
        value = v if value is None else value
    else:
        value = v
if value is None:
    sys.exit(f"{path}: {var} is not set")
print(" ".join(value.split()))
EOF
}

stage_oe() {
    local recipe=packaging/openembedded/bootvarctl_git.bb extra
    extra=$(recipe_var "$recipe" EXTRA_OECMAKE) || fatal "could not read EXTRA_OECMAKE"
    say "EXTRA_OECMAKE of $recipe: $extra"
    local workdir=$out/oe/work
    local s=$workdir/git b=$workdir/build image=$workdir/image
    rm -rf "$workdir"
    copy_tree "$s"
    mkdir -p "$b"
    # The toolchain file the class writes for the recipe (cmake.bbclass, cmake_do_generate_toolchain_file).
    local cflags ldflags
    cflags=$(oe_cflags "$s" "$b")
    ldflags=$(oe_ldflags)
    cat >"$workdir/toolchain.cmake" <<EOF
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR arm )
set( CMAKE_C_COMPILER $triplet-gcc )
set( CMAKE_CXX_COMPILER $triplet-g++ )
set( CMAKE_ASM_COMPILER $triplet-gcc )
set( CMAKE_AR $(command -v $triplet-ar) CACHE FILEPATH "Archiver" )
set( CMAKE_C_FLAGS "$cflags" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "$cflags -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_ASM_FLAGS "$cflags" CACHE STRING "ASM FLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_ASM_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional ASM FLAGS for release" )
set( CMAKE_C_LINK_FLAGS "$ldflags" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "$ldflags" CACHE STRING "LDFLAGS" )

# only search in the paths provided so cmake doesnt pick up libraries and tools from the native build machine
set( CMAKE_FIND_ROOT_PATH $sysroot )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM BOTH )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )

# We need to set the rpath to the correct directory as cmake does not provide any
# directory as rpath by default
set( CMAKE_INSTALL_RPATH "" )
# Use RPATHs relative to build directory for reproducibility
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
EOF
    local extra_args
    read -r -a extra_args <<<"$extra"
    (
        cd "$b"
        cmake -G Ninja "$s" \
            -DCMAKE_INSTALL_PREFIX:PATH=/usr \
            -DCMAKE_INSTALL_BINDIR:PATH=bin \
            -DCMAKE_INSTALL_SBINDIR:PATH=sbin \
            -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
            -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
            -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=com \
            -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
            -DCMAKE_INSTALL_LIBDIR:PATH=lib \
            -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
            -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
            -DPYTHON_EXECUTABLE:PATH=python3 \
            -DPython_EXECUTABLE:PATH=python3 \
            -DPython3_EXECUTABLE:PATH=python3 \
            -DLIB_SUFFIX= \
            -DCMAKE_INSTALL_SO_NO_EXE=0 \
            -DCMAKE_TOOLCHAIN_FILE:FILEPATH="$workdir/toolchain.cmake" \
            -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 \
            -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
            -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
            "${extra_args[@]}" \
            -Wno-dev
    ) >"$workdir/configure.log" 2>&1 || { cat "$workdir/configure.log"; fatal "oe: configure failed"; }
    cmake --build "$b" --target all -- -j "$jobs" >"$workdir/compile.log" 2>&1 ||
        { cat "$workdir/compile.log"; fatal "oe: build failed"; }
    DESTDIR=$image cmake --build "$b" --target install >"$workdir/install.log" 2>&1 ||
        { cat "$workdir/install.log"; fatal "oe: install failed"; }
    say "oe: configured, built with Ninja and installed ($(grep -c '^\[' "$workdir/compile.log") build steps)"
    expect_clean "$s" "oe: the build in $(basename "$b")/"
    expect_installed "$image" shared lib
    expect_soname $triplet-readelf "$image/usr/lib/libbootenv.so.0.1.0"
    expect_needs $triplet-readelf "$image/usr/bin/bootvarctl" yes
    cmake -DNM=$triplet-nm -DARCHIVE="$b/lib/libbootenv.a" -DSHARED="$b/lib/libbootenv.so" \
          -P cmake/check-exports.cmake
    expect_tool_runs "$image" lib
    consumers "$image" lib shared $triplet-
    report_sizes "$image" lib $triplet-strip "OpenEmbedded, armhf"
}

# --- Buildroot ------------------------------------------------------------------------------------

# The package's CONF_OPTS as Buildroot's make computes them from the .mk file, with the given
# configuration symbols (e.g. BR2_STATIC_LIBS=y).
mk_var() {  # MK VAR [SYMBOL=VALUE...]
    local mk=$1 var=$2
    shift 2
    make -s --no-print-directory -f - print "$@" <<EOF
include $mk
print: ; @echo \$($var)
EOF
}

# buildroot_build NAME BR2_STATIC_LIBS: one configuration, as pkg-cmake.mk configures, builds and
# installs a package whose build folder is its source folder.
buildroot_build() {
    local name=$1 static_libs=$2 mk=$src/packaging/buildroot/bootvarctl/bootvarctl.mk
    local dir=$out/buildroot/$name
    local srcdir=$dir/build/bootvarctl-0.1.0 staging=$dir/staging target=$dir/target
    rm -rf "$dir"
    copy_tree "$srcdir"
    local conf_opts staging_install shared=ON kind=shared
    conf_opts=$(mk_var "$mk" BOOTVARCTL_CONF_OPTS "BR2_STATIC_LIBS=$static_libs")
    staging_install=$(mk_var "$mk" BOOTVARCTL_INSTALL_STAGING)
    [ "$static_libs" = y ] && shared=OFF kind=static
    say "buildroot $name: BOOTVARCTL_CONF_OPTS = $conf_opts"
    local opts
    read -r -a opts <<<"$conf_opts"
    # Buildroot's TARGET_CFLAGS for this configuration.
    local cflags="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g0 -D_FORTIFY_SOURCE=1"
    (
        cd "$srcdir"
        rm -f CMakeCache.txt
        CFLAGS=$cflags CXXFLAGS=$cflags cmake "$srcdir" \
            -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triplet.cmake" \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="/usr" \
            -DCMAKE_COLOR_MAKEFILE=OFF \
            -DBUILD_DOC=OFF \
            -DBUILD_DOCS=OFF \
            -DBUILD_EXAMPLE=OFF \
            -DBUILD_EXAMPLES=OFF \
            -DBUILD_TEST=OFF \
            -DBUILD_TESTS=OFF \
            -DBUILD_TESTING=OFF \
            -DBUILD_SHARED_LIBS=$shared \
            "${opts[@]}"
    ) >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fatal "buildroot $name: configure failed"; }
    make -C "$srcdir" -j "$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fatal "buildroot $name: make failed"; }
    [ "$staging_install" = YES ] || fatal "BOOTVARCTL_INSTALL_STAGING is '$staging_install': other packages would not find the library"
    make -C "$srcdir" DESTDIR="$staging" install/fast >"$dir/install-staging.log" 2>&1 ||
        { cat "$dir/install-staging.log"; fatal "buildroot $name: staging install failed"; }
    make -C "$srcdir" DESTDIR="$target" install/fast >"$dir/install-target.log" 2>&1 ||
        { cat "$dir/install-target.log"; fatal "buildroot $name: target install failed"; }
    expect_clean "$srcdir" "buildroot $name: the in-source build and both installs"
    local libdir
    libdir=$(libdir_of "$srcdir")
    expect_installed "$staging" "$kind" "$libdir"
    expect_installed "$target" "$kind" "$libdir"
    if [ "$kind" = shared ]; then
        expect_soname $triplet-readelf "$target/usr/$libdir/libbootenv.so.0.1.0"
        expect_needs $triplet-readelf "$target/usr/bin/bootvarctl" yes
    else
        [ -z "$(needed $triplet-readelf "$target/usr/bin/bootvarctl")" ] ||
            fatal "buildroot $name: the tool of a static-only configuration needs shared libraries"
    fi
    expect_tool_runs "$target" "$libdir"
    consumers "$staging" "$libdir" "$kind" $triplet-
    report_sizes "$target" "$libdir" $triplet-strip "Buildroot $name, armhf"
}

stage_buildroot() {
    buildroot_build shared n
    buildroot_build static-only y
}

all_stages=(reproducible kinds oe buildroot)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")

ensure_packages cmake make ninja-build pkgconf g++ g++-arm-linux-gnueabihf qemu-user git python3
run_stages "package stage" "package stages" "${stages[@]}"
