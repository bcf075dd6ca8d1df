# Cross build for s390x, a big-endian 64-bit target that Debian still
# ships, so that the whole suite runs once on a big-endian processor (under
# qemu-user) before the 32-bit PowerPC board ever sees the code.
#
# The target's zlib, libcrypto and GoogleTest are Debian's s390x archives
# unpacked into INSTALLER_CROSS_ROOT (scripts/test_bigendian.sh fills it);
# the C library is the cross toolchain's own. Everything links statically,
# so a binary needs no target loader or libraries on the host and can run
# inside the end-to-end tests' chroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

if(NOT INSTALLER_CROSS_ROOT)
  get_filename_component(INSTALLER_CROSS_ROOT
    "${CMAKE_CURRENT_LIST_DIR}/../build-s390x-deps/root" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES INSTALLER_CROSS_ROOT)

set(CMAKE_FIND_ROOT_PATH "${INSTALLER_CROSS_ROOT}" /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Makes FindOpenSSL add the threads and dl libraries a static libcrypto needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# ctest and gtest_discover_tests run the test binaries through this.
find_program(INSTALLER_QEMU_S390X NAMES qemu-s390x-static qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${INSTALLER_QEMU_S390X}")
