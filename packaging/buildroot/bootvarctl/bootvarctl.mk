################################################################################
#
# bootvarctl
#
################################################################################

# The project's repository: a placeholder, to be replaced by the real address and the revision
# to build. To build a local checkout instead, put in the configuration's local.mk
#     BOOTVARCTL_OVERRIDE_SRCDIR = /path/to/bootvarctl
BOOTVARCTL_VERSION = 0.1.0
BOOTVARCTL_SITE = https://git.example.com/bootvarctl.git
BOOTVARCTL_SITE_METHOD = git

# TO BE DECIDED by the project's owner: the project has no licence yet. PROPRIETARY is Buildroot's
# marker for a package whose licence it cannot name; set the licence and BOOTVARCTL_LICENSE_FILES
# once one is chosen.
BOOTVARCTL_LICENSE = PROPRIETARY

# The library, its headers, its CMake package and bootenv.pc, for other packages to build against.
BOOTVARCTL_INSTALL_STAGING = YES

# No tests on the board's build (they need GoogleTest and the flash simulator; the infrastructure's
# -DBUILD_TESTING=OFF turns them off as well). A configuration with static libraries only gets a
# fully static tool.
BOOTVARCTL_CONF_OPTS = -DBOOTVARCTL_TESTS=OFF
ifeq ($(BR2_STATIC_LIBS),y)
BOOTVARCTL_CONF_OPTS += -DBOOTVARCTL_LINK=static
endif

$(eval $(cmake-package))
