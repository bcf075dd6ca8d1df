#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 30), starting from seed corpora that
# the builder library makes. A crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
export CC=clang CXX=clang++
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_FUZZ=ON \
  -DINSTALLER_SANITIZE=ON -DINSTALLER_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
for src in fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  if [ -x build-fuzz/fuzz_seeds ]; then build-fuzz/fuzz_seeds "$name" "$corpus"; fi
  echo "== fuzzing $name for ${seconds}s"
  build-fuzz/"$name" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
done
