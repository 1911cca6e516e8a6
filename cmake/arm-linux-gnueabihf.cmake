# Cross build for 32-bit ARM, hard-float EABI (armhf) boards with Debian's cross toolchain
# (package g++-arm-linux-gnueabihf):
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Target libraries and headers are looked up only in the toolchain's
# sysroot /usr/arm-linux-gnueabihf (plus any CMAKE_FIND_ROOT_PATH given on the command
# line); programs such as the emulator come from the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BOOTVARCTL_TRIPLET arm-linux-gnueabihf)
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
  find_program(BOOTVARCTL_QEMU qemu-arm)
  if(BOOTVARCTL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${BOOTVARCTL_QEMU};-L;/usr/${BOOTVARCTL_TRIPLET}")
  endif()
endif()
