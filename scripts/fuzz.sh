#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds, starting from seed corpora that the builder
# library makes. A crash, a sanitizer report or a broken invariant fails
# the run, after every target has had its turn.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS defaults to 30; without targets, every fuzz/*_fuzz.cc runs, as
# many side by side as there are cores. FUZZ_JOBS=N (default 1) runs each
# target in libFuzzer's fork mode on N processes (and fewer side by side).
# Corpora grow across runs in build-fuzz/corpus/TARGET; crashing inputs and
# logs land in build-fuzz/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
target_procs=${FUZZ_JOBS:-1}
export CC=clang CXX=clang++
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DINSTALLER_SANITIZE=ON -DINSTALLER_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi

# One target on its own; its status tells whether it found a fault.
fuzz_one() {
  local name=$1 corpus=build-fuzz/corpus/$1 artifacts=build-fuzz/artifacts/$1
  mkdir -p "$corpus" "$artifacts"
  build-fuzz/fuzz_seeds "$name" "$corpus"
  local mode=()
  if [ "$target_procs" -gt 1 ]; then mode=(-fork="$target_procs"); fi
  build-fuzz/"$name" "${mode[@]}" -max_total_time="$seconds" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
    >"$artifacts/last-run.log" 2>&1
}

# Targets run side by side, as many at once as there are cores (each on
# FUZZ_JOBS processes), and are reported in order once all have finished.
parallel=$(( $(nproc) / target_procs ))
[ "$parallel" -ge 1 ] || parallel=1
echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $parallel at a time"
pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$name" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  log=build-fuzz/artifacts/$name/last-run.log
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== $name"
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
