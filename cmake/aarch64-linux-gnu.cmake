# Cross build for 64-bit ARM (arm64) boards with Debian's cross toolchain
# (package g++-aarch64-linux-gnu):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run under qemu-aarch64 (package qemu-user) when it is installed; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BOOTVARCTL_TRIPLET aarch64-linux-gnu)
set(BOOTVARCTL_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
