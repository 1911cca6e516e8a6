# The common body of the toolchain files for Debian's cross toolchains. The toolchain file sets
# CMAKE_SYSTEM_PROCESSOR, BOOTVARCTL_TRIPLET (the toolchain's prefix, e.g. arm-linux-gnueabihf) and
# BOOTVARCTL_QEMU_NAME (the user-mode emulator, e.g. qemu-arm), then includes this file.
#
# Target libraries and headers are looked up only in the toolchain's sysroot /usr/TRIPLET (plus
# any CMAKE_FIND_ROOT_PATH given on the command line); programs such as the emulator come from the
# build machine.
set(CMAKE_SYSTEM_NAME Linux)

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
  find_program(BOOTVARCTL_QEMU ${BOOTVARCTL_QEMU_NAME})
  if(BOOTVARCTL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${BOOTVARCTL_QEMU};-L;/usr/${BOOTVARCTL_TRIPLET}")
  endif()
endif()
