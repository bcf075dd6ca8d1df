#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds, starting from seed corpora that the builder
# library makes. A crash, a sanitizer report or a broken invariant fails
# the run, after every target has had its turn.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS defaults to 30; without targets, every fuzz/*_fuzz.cc runs, one
# after the other. FUZZ_JOBS=N (default 1) runs each target in libFuzzer's
# fork mode on N processes. Corpora grow across runs in
# build-fuzz/corpus/TARGET; crashing inputs and logs land in
# build-fuzz/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
jobs=${FUZZ_JOBS:-1}
export CC=clang CXX=clang++
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_FUZZ=ON \
  -DINSTALLER_SANITIZE=ON -DINSTALLER_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi

failed=()
for name in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$name
  artifacts=build-fuzz/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  build-fuzz/fuzz_seeds "$name" "$corpus"
  log=$artifacts/last-run.log
  mode=()
  if [ "$jobs" -gt 1 ]; then mode=(-fork="$jobs"); fi
  echo "== fuzzing $name for ${seconds}s"
  status=0
  build-fuzz/"$name" "${mode[@]}" -max_total_time="$seconds" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
    >"$log" 2>&1 || status=$?
  # The last coverage line and the final counts.
  grep -E '(DONE|pulse|cov:)' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed (status $status); its log: $log"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran clean"
