#!/usr/bin/env bash
# Builds the whole project for s390x (big-endian) with Debian's cross
# toolchain and runs every unit and end-to-end test under qemu-user, so that
# a byte-order mistake fails here and not on the router. Installs what it
# needs, and only what is missing.
#
# Target libraries: Debian's s390x archives of zlib, libcrypto and
# GoogleTest are unpacked into build-s390x-deps/root rather than installed
# beside the host's: the security archive carries no s390x, so multiarch
# installs would need the host's own libraries downgraded to match. Every
# binary links statically (cmake/s390x-linux-gnu.cmake).
#
# Tests that run the installer or qpk start s390x programs themselves, also
# inside the end-to-end tests' chroot, so the kernel must hand s390x
# binaries to qemu: a binfmt_misc entry with the F flag (the emulator is
# opened once, at registration, and found from any root).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
deps=$top/build-s390x-deps
root=$deps/root
cores=$(nproc)
toolchain=$top/cmake/s390x-linux-gnu.cmake
. "$top/scripts/cross_common.sh"
export DEBIAN_FRONTEND=noninteractive

have_pkg() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
updated=no
apt_update() {
  if [ "$updated" = no ]; then
    apt-get update -qq
    updated=yes
  fi
}

need=()
for p in g++-s390x-linux-gnu qemu-user-static cmake make; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  apt_update
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

target_pkgs=(zlib1g-dev libssl-dev libgtest-dev)
if [ ! -f "$root/.complete" ]; then
  echo "== unpacking s390x ${target_pkgs[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx s390x; then
    dpkg --add-architecture s390x
    updated=no
  fi
  apt_update
  rm -rf "$deps"
  mkdir -p "$deps/debs" "$root"
  (cd "$deps/debs" && apt-get download -qq "${target_pkgs[@]/%/:s390x}") \
    >"$deps/download.log" 2>&1 || { cat "$deps/download.log" >&2; exit 1; }
  for deb in "$deps"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # Only static libraries: the dangling .so links would be found first.
  find "$root" -name '*.so' -delete
  # The multiarch header directory (opensslconf.h) joins the plain one,
  # which is the only one the cross compiler is told about.
  cp -r "$root/usr/include/s390x-linux-gnu/." "$root/usr/include/"
  rm -rf "$root/usr/include/s390x-linux-gnu"
  (cd "$deps/debs" && ls *.deb) >"$root/.complete"
fi

register_qemu s390x s390x

echo "== s390x (big-endian) build"
fresh_tree build-s390x
cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
quiet_build build-s390x

echo "== s390x (big-endian) tests under qemu-user"
# The kill tests count the installer's system calls under strace; under
# emulation the trace is the emulator's, so they are left to native runs.
(cd build-s390x && ctest --output-on-failure -j"$cores" -E '^KillTest\.')
