# Cross build for 64-bit ARM (arm64) boards with Debian's cross toolchain
# (package g++-aarch64-linux-gnu):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Target libraries and headers are looked up only in the toolchain's
# sysroot /usr/aarch64-linux-gnu (plus any CMAKE_FIND_ROOT_PATH given on the command
# line); programs such as the emulator come from the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(BOOTVARCTL_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${BOOTVARCTL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BOOTVARCTL_TRIPLET}-g++)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${BOOTVARCTL_TRIPLET})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under user-mode emulation (package qemu-user) when it is
# installed; -L lets the emulator find the target's dynamic loader and C
# library. CTest and the tool's transcript tests use this command line.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(BOOTVARCTL_QEMU qemu-aarch64)
  if(BOOTVARCTL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${BOOTVARCTL_QEMU};-L;/usr/${BOOTVARCTL_TRIPLET}")
  endif()
endif()
