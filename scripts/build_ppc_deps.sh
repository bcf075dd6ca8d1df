#!/usr/bin/env bash
# Builds the router's (32-bit PowerPC) zlib, libcrypto and GoogleTest from
# Debian's sources into build-ppc-deps/root, for cmake/powerpc-linux-gnu.cmake.
# 32-bit PowerPC is no Debian release architecture, so there are no target
# archives to unpack. Everything is static; libcrypto is configured down to
# what the installer and qpk use (SHA-1, SHA-256, HMAC through EVP, and the
# random generator, whose default DRBG needs AES).
#
# Slow the first time (libcrypto dominates). Each library leaves a stamp in
# the root and is not built again; GoogleTest is rebuilt when the
# toolchain file's compile flags change, since its inline helpers must be
# compiled with the same flags as the tests (a struct stat of another size
# breaks them).
# Delete build-ppc-deps/ to rebuild everything.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
deps=$top/build-ppc-deps
root=$deps/root
toolchain=$top/cmake/powerpc-linux-gnu.cmake
cores=$(nproc)

have_pkg() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
gtest_key() {
  echo "googletest $(dpkg-query -W -f '${Version}' googletest 2>/dev/null)" \
    "flags $(grep -E '_FLAGS_INIT' "$toolchain" | sha256sum | cut -c1-16)"
}
built() { [ -f "$root/.$1" ]; }
gtest_current() { built googletest && [ "$(cat "$root/.googletest")" = "$(gtest_key)" ]; }

if built zlib && built openssl && gtest_current; then
  echo "== PowerPC libraries already built: $(cat "$root/.zlib" "$root/.openssl" | tr '\n' ' ')"
  exit 0
fi

need=()
for p in g++-powerpc-linux-gnu dpkg-dev googletest cmake make qemu-user-static; do
  have_pkg "$p" || need+=("$p")
done

# apt-get source needs deb-src entries; they are made from the binary
# entries already configured, so they name the same release and mirror.
# The security archive is left out: its mirror here serves no sources.
has_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/
}
added_src=no
if ! { built zlib && built openssl; } && ! has_deb_src; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS = ""; ORS = "\n\n" } !/security/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
      /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/installer-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -nE '/security/d; s/^deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list \
      >/etc/apt/sources.list.d/installer-deb-src.list
  fi
  has_deb_src || { echo "no APT source entries to copy into deb-src entries" >&2; exit 1; }
  added_src=yes
fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#need[@]} -gt 0 ] || [ "$added_src" = yes ]; then
  apt-get update -qq
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

mkdir -p "$deps/src" "$root/usr/include/openssl" "$root/usr/lib"

# Runs a build step with its output in a log; on failure shows the log's
# end and stops.
step() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: $*" >&2; exit 1; }
}

# Unpacks the current Debian source of a package into build-ppc-deps/src
# and prints its directory.
fetch_source() {
  local name=$1 log=$deps/src/$1-source.log
  rm -rf "$deps/src/$name"
  mkdir -p "$deps/src/$name"
  (cd "$deps/src/$name" && apt-get source -qq "$name") >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
  find "$deps/src/$name" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

if ! built zlib; then
  src=$(fetch_source zlib)
  echo "== zlib ($(basename "$src"))"
  log=$deps/zlib.log
  : >"$log"
  cd "$src"
  step "$log" env CHOST=powerpc-linux-gnu CFLAGS="-O2 -ffunction-sections -fdata-sections" \
    ./configure --static --prefix="$root/usr"
  step "$log" make -j"$cores" libz.a
  step "$log" make install
  basename "$src" >"$root/.zlib"
fi

# What stays is what the code calls and what libcrypto itself cannot do
# without: digests (SHA-1, SHA-2), HMAC, EVP, the CTR-DRBG random
# generator (AES) and the provider machinery.
if ! built openssl; then
  src=$(fetch_source openssl)
  echo "== libcrypto ($(basename "$src"))"
  log=$deps/openssl.log
  : >"$log"
  cd "$src"
  step "$log" ./Configure linux-ppc --cross-compile-prefix=powerpc-linux-gnu- \
    --prefix="$root/usr" --libdir=lib --openssldir=/etc/ssl \
    -ffunction-sections -fdata-sections \
    no-shared no-module no-dso no-engine no-asm no-async no-tests \
    no-ui-console no-legacy no-comp no-zlib no-autoload-config \
    no-ssl no-tls no-dtls no-ct no-ocsp no-cms no-ts no-srp no-srtp no-psk \
    no-cmp no-rfc3779 no-sctp no-nextprotoneg \
    no-md2 no-md4 no-mdc2 no-rmd160 no-whirlpool no-blake2 \
    no-sm2 no-sm3 no-sm4 no-siphash no-poly1305 no-chacha no-gost \
    no-bf no-cast no-des no-rc2 no-rc4 no-rc5 no-idea no-seed \
    no-camellia no-aria no-ocb no-siv no-scrypt \
    no-dh no-dsa no-ec no-ec2m no-ecdh no-ecdsa
  step "$log" make -j"$cores" build_generated
  step "$log" make -j"$cores" libcrypto.a
  cp include/openssl/*.h "$root/usr/include/openssl/"
  cp libcrypto.a "$root/usr/lib/"
  basename "$src" >"$root/.openssl"
fi

# GoogleTest's sources ship with the host's libgtest-dev, in the same
# version the native build tests with.
if ! gtest_current; then
  echo "== GoogleTest (/usr/src/googletest)"
  log=$deps/googletest.log
  : >"$log"
  cd "$top"
  rm -rf "$deps/googletest"
  step "$log" cmake -S /usr/src/googletest -B "$deps/googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DINSTALLER_CROSS_ROOT="$root" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$root/usr"
  step "$log" cmake --build "$deps/googletest" -j"$cores"
  step "$log" cmake --install "$deps/googletest"
  gtest_key >"$root/.googletest"
fi
echo "== PowerPC libraries built in $root"
