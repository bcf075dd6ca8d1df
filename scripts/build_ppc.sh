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
jobs=$(nproc)
toolchain=$top/cmake/powerpc-linux-gnu.cmake
run_tests=yes
[ "${1:-}" = --no-tests ] && run_tests=no

bash scripts/build_ppc_deps.sh

# A build tree keeps the flags of its first configuration; one made with
# another version of the toolchain file is started afresh.
fresh_tree() {
  local dir=$1 sum
  sum=$(sha256sum "$toolchain" | cut -d' ' -f1)
  if [ "$(cat "$dir/.toolchain" 2>/dev/null)" != "$sum" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$sum" >"$dir/.toolchain"
  fi
}

# Only a warning that the static glibc draws from libcrypto's network and
# loader code, which the installer never reaches.
quiet_build() {
  local dir=$1
  shift
  cmake --build "$dir" -j"$jobs" "$@" >"$dir/build.log" 2>&1 ||
    { grep -v 'statically linked applications' "$dir/build.log" | tail -n 60 >&2; exit 1; }
  grep -E 'warning:' "$dir/build.log" | grep -v 'statically linked applications' || true
}

if [ "$run_tests" = yes ]; then
  # Tests start PowerPC programs themselves (the installer, qpk), also in
  # the end-to-end tests' chroot: the kernel hands them to qemu through a
  # binfmt_misc entry with the F flag.
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      { echo "binfmt_misc cannot be mounted here: the tests cannot start PowerPC programs" >&2; exit 1; }
  fi
  [ -e "$binfmt/qemu-ppc" ] || cat /usr/lib/binfmt.d/qemu-ppc.conf >"$binfmt/register"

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
  (cd build-ppc/test && QEMU_CPU=e300c3 ctest --output-on-failure -j"$jobs" -E '^KillTest\.')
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
