# Cross build for 32-bit ARM, hard-float EABI (armhf) boards with Debian's cross toolchain
# (package g++-arm-linux-gnueabihf):
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Tests run under qemu-arm (package qemu-user) when it is installed; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BOOTVARCTL_TRIPLET arm-linux-gnueabihf)
set(BOOTVARCTL_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
