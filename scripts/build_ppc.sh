#!/usr/bin/env bash
# Builds for the router (32-bit big-endian PowerPC) with Debian's cross
# toolchain: the installer, qpk and every test binary, which then run under
# qemu-user; then the installer a board ships. Installs what it needs, and
# only what is missing.
#
#   scripts/build_ppc.sh              build, test, build the release
#   scripts/build_ppc.sh --no-tests   build the release only
#
# The release is static, built for size (-Os, unused sections dropped) and
# stripped: build-ppc/installer. It trusts the development key unless
# INSTALLER_PUBLIC_KEY (64 hex digits) is set in the environment.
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

echo "== PowerPC release installer"
fresh_tree build-ppc/release
key_args=()
[ -n "${INSTALLER_PUBLIC_KEY:-}" ] && key_args=(-DINSTALLER_PUBLIC_KEY="$INSTALLER_PUBLIC_KEY")
CXXFLAGS="-ffunction-sections -fdata-sections" LDFLAGS="-Wl,--gc-sections" \
  cmake -S . -B build-ppc/release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DINSTALLER_TESTS=OFF "${key_args[@]}" >/dev/null
quiet_build build-ppc/release --target installer
powerpc-linux-gnu-strip -o build-ppc/installer build-ppc/release/installer
echo "build-ppc/installer: $(stat -c %s build-ppc/installer) bytes, $(file -b build-ppc/installer | cut -d, -f1-2,4)"
