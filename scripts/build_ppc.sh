#!/usr/bin/env bash
# Builds for the router (32-bit big-endian PowerPC) with Debian's cross
# toolchain: the installer, qpk and every test binary, which then run under
# qemu-user; then the installer a board ships. Installs what it needs, and
# only what is missing.
#
#   scripts/build_ppc.sh              build, test, build the release
#   scripts/build_ppc.sh --no-tests   build the release only
#
# Two release installers, both built for size (-Os, unused sections
# dropped) and stripped: build-ppc/installer is static;
# build-ppc/installer-shared (INSTALLER_SHARED_RUNTIME, also optimised at
# link time) links the C and C++ runtimes as shared libraries, for boards
# that ship them. Both trust the development key unless INSTALLER_PUBLIC_KEY
# (64 hex digits, or a public key file) is set in the environment.
#
# The first run builds zlib, libcrypto and GoogleTest for PowerPC from
# Debian's sources (scripts/build_ppc_deps.sh, kept in build-ppc-deps/).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cores=$(nproc)
toolchain=$top/cmake/powerpc-linux-gnu.cmake
. "$top/scripts/cross_common.sh"

# A mistyped option would otherwise run the long build with the tests.
run_tests=yes
for arg in "$@"; do
  case $arg in
    --no-tests) run_tests=no ;;
    *)
      echo "unknown argument: $arg" >&2
      echo "usage: scripts/build_ppc.sh [--no-tests]" >&2
      exit 2
      ;;
  esac
done

bash scripts/build_ppc_deps.sh

if [ "$run_tests" = yes ]; then
  register_qemu ppc PowerPC

  echo "== PowerPC build"
  fresh_tree build-ppc/test
  cmake -S . -B build-ppc/test -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  quiet_build build-ppc/test
  echo "== PowerPC tests under qemu-user (e300c3 core)"
  # An e300 core, as on the boards of hardware family 1. Debian's toolchain
  # emits classic floating-point instructions, which e500 cores lack, so
  # those boards cannot be emulated with it. The kill tests count the
  # installer's system calls under strace; under emulation the trace is
  # the emulator's, so they are left to native runs.
  (cd build-ppc/test && QEMU_CPU=e300c3 ctest --output-on-failure -j"$cores" -E '^KillTest\.')
fi

echo "== PowerPC release installers"
key_args=()
[ -n "${INSTALLER_PUBLIC_KEY:-}" ] && key_args=(-DINSTALLER_PUBLIC_KEY="$INSTALLER_PUBLIC_KEY")
fresh_tree build-ppc/release
CXXFLAGS="-ffunction-sections -fdata-sections" LDFLAGS="-Wl,--gc-sections" \
  cmake -S . -B build-ppc/release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DINSTALLER_TESTS=OFF "${key_args[@]}" >/dev/null
quiet_build build-ppc/release --target installer
powerpc-linux-gnu-strip -o build-ppc/installer build-ppc/release/installer
# For boards that ship the C and C++ runtimes. An empty
# CMAKE_EXE_LINKER_FLAGS keeps the toolchain file's -static off the link;
# zlib and libcrypto have only archives here and come in cut down.
fresh_tree build-ppc/release-shared
cmake -S . -B build-ppc/release-shared -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DINSTALLER_SHARED_RUNTIME=ON \
  -DCMAKE_EXE_LINKER_FLAGS= -DINSTALLER_TESTS=OFF "${key_args[@]}" >/dev/null
quiet_build build-ppc/release-shared --target installer
powerpc-linux-gnu-strip -o build-ppc/installer-shared build-ppc/release-shared/installer

# Each must at least start on the emulated core and print its usage line;
# the shared one with the toolchain's loader and libraries.
for bin in build-ppc/installer build-ppc/installer-shared; do
  usage=$(QEMU_CPU=e300c3 QEMU_LD_PREFIX=/usr/powerpc-linux-gnu qemu-ppc-static "$bin" --usage 2>&1) || true
  if [[ $usage != "usage: installer"* ]]; then
    echo "$bin does not run under qemu-ppc: $usage" >&2
    exit 1
  fi
  echo "$bin: $(stat -c %s "$bin") bytes, $(file -b "$bin" | cut -d, -f1-2,4)"
done
echo "build-ppc/installer-shared needs:" \
  "$(powerpc-linux-gnu-readelf -d build-ppc/installer-shared | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
