# Cross build for the router: 32-bit big-endian PowerPC.
#
# 32-bit PowerPC is not a Debian release architecture, so there are no
# target archives of zlib, libcrypto or GoogleTest to unpack:
# scripts/build_ppc_deps.sh builds them from Debian's sources into
# INSTALLER_CROSS_ROOT. The C library is the cross toolchain's own.
#
# Binaries link statically unless CMAKE_EXE_LINKER_FLAGS is given on the
# command line: a static binary needs no target loader, so the test
# binaries run under qemu-user and inside the end-to-end tests' chroot.
# Further flags come through the CXXFLAGS and LDFLAGS environment
# variables, which CMake puts before these (scripts/build_ppc.sh does so
# for the release); CMAKE_CXX_FLAGS on the command line would replace them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

if(NOT INSTALLER_CROSS_ROOT)
  get_filename_component(INSTALLER_CROSS_ROOT
    "${CMAKE_CURRENT_LIST_DIR}/../build-ppc-deps/root" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES INSTALLER_CROSS_ROOT)

set(CMAKE_FIND_ROOT_PATH "${INSTALLER_CROSS_ROOT}" /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit file offsets, inode numbers and directory cookies. Without them a
# 32-bit readdir, stat or statvfs fails with EOVERFLOW on any value past 32
# bits: a file over 2 GiB, and under qemu-user on a 64-bit host even the
# directory cookies of an ext4 directory (every listing comes back empty).
# And a 64-bit time_t, so that build times after January 2038 (a package's
# build time is 32 bits unsigned, up to 2106) still turn into their dates.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Makes FindOpenSSL add the threads and dl libraries a static libcrypto needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libcrypto's 64-bit atomics are library calls on 32-bit PowerPC; standard
# libraries go last on every link line, after libcrypto.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")

# ctest and gtest_discover_tests run the test binaries through this. A
# dynamically linked build also needs QEMU_LD_PREFIX=/usr/powerpc-linux-gnu
# in the environment. That is not given here as -L: qemu then looks up
# every path a test opens or executes under that prefix first, and the
# tests that start host programs (strace) fail to find them.
find_program(INSTALLER_QEMU_PPC NAMES qemu-ppc-static qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${INSTALLER_QEMU_PPC}")
