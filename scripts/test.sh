#!/usr/bin/env bash
# Builds and runs every test: as released, then under AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the run), then cross-built
# for a big-endian host (s390x under qemu-user). Then runs each fuzz target
# briefly under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cores=$(nproc)

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$cores"
(cd build && ctest --output-on-failure -j"$cores")

echo "== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# -O1 with line tables only: half the build time of -O2 -g, and the reports
# still name file and line.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DINSTALLER_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$cores"
(cd build-sanitize && ctest --output-on-failure -j"$cores")

bash scripts/test_bigendian.sh

if ls fuzz/*_fuzz.cc >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
