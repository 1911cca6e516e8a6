SUMMARY = "Reads and edits the U-Boot environment in the board's NAND and SPI NOR flash"
DESCRIPTION = "bootvarctl prints and sets the boot loader's persistent variables, kept as two \
CRC-32 checked copies per location behind Linux MTD character devices, and copies a whole \
environment between locations. Its library, bootenv, also carries the SPI NOR flash's sector \
locking and a copier of whole images between files and that flash."

# TO BE DECIDED by the project's owner: the project has no licence yet. "CLOSED" is OpenEmbedded's
# marker for a component without a licence to check and needs no LIC_FILES_CHKSUM. Once a licence
# is chosen, set it here with LIC_FILES_CHKSUM = "file://<licence file>;md5=<its md5sum>".
LICENSE = "CLOSED"

# The project's repository: a placeholder, to be replaced by the real address and the revision
# to build. To build a local checkout instead, either point SRC_URI at it,
#     SRC_URI = "git:///path/to/bootvarctl;protocol=file;branch=main"
# or leave the recipe as it is and put in local.conf
#     INHERIT += "externalsrc"
#     EXTERNALSRC:pn-bootvarctl = "/path/to/bootvarctl"
# (devtool modify bootvarctl does the same for a checkout of its own).
SRC_URI = "git://git.example.com/bootvarctl.git;protocol=https;branch=main"
SRCREV = "0000000000000000000000000000000000000000"
PV = "0.1.0+git${SRCPV}"
S = "${WORKDIR}/git"

# lib_package puts the tool into ${PN}-bin. The rest goes where the classes put it by default:
#   ${PN}            libbootenv.so.0 and its version (renamed libbootenv0 where debian.bbclass
#                    is inherited)
#   ${PN}-dev        the headers, libbootenv.so, the CMake package and bootenv.pc: staged into the
#                    sysroot of every recipe that DEPENDS on bootvarctl
#   ${PN}-staticdev  libbootenv.a and the CMake targets file that describes it
#   ${PN}-doc        the manual page bootvarctl(1)
inherit cmake lib_package

# No tests on the board's build (they need GoogleTest and the flash simulator); the shared library
# beside the archive, with the tool linked to it. For the shortest start-up of the tool, put
# -DBOOTVARCTL_LINK=static-libstdc++ here (the tool then carries libstdc++ and the library's code).
EXTRA_OECMAKE = "\
    -DBOOTVARCTL_TESTS=OFF \
    -DBUILD_SHARED_LIBS=ON \
    -DBOOTVARCTL_LINK=dynamic \
"

FILES:${PN}-staticdev += "${libdir}/cmake/bootenv/bootenvStaticTargets*.cmake"

# The tool's table of environment locations (device nodes, offsets, copy sizes) is the board's.
PACKAGE_ARCH = "${MACHINE_ARCH}"
