#!/usr/bin/env bash
# Peak memory of qpk's streaming commands on a large tree: build, bundle,
# inspect and verify of a package of about TREE_MB MiB (default 1024), next
# to the size of what they handle. The goal is memory that does not grow
# with the package (under 32 MiB for 1 GiB).
#
#   bench/qpk_memory.sh              # 1 GiB tree
#   TREE_MB=256 bench/qpk_memory.sh  # smaller
#
# Builds qpk (Release) in build-qpk-bench/; the tree and the packages go to
# WORK (default /tmp/qpk-memory-bench), removed at the end unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
tree_mb=${TREE_MB:-1024}
work=${WORK:-/tmp/qpk-memory-bench}

if ! command -v /usr/bin/time >/dev/null 2>&1 && [ ! -x /usr/bin/time ]; then
  echo "needs /usr/bin/time (apt-get install time)" >&2
  exit 2
fi

cmake -S . -B build-qpk-bench -DCMAKE_BUILD_TYPE=Release -DINSTALLER_TESTS=OFF >/dev/null
cmake --build build-qpk-bench -j"$(nproc)" --target qpk >/dev/null
qpk=$PWD/build-qpk-bench/qpk

rm -rf "$work"
mkdir -p "$work/tree/data"
# Files of 16 MiB: a mix of random bytes (which deflate cannot shrink) and
# text (which it can), so that both paths of the compressor run.
files=$(( (tree_mb + 15) / 16 ))
for i in $(seq 1 "$files"); do
  if [ $((i % 2)) -eq 0 ]; then
    head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/tree/data/random$i"
  else
    head -c $((16 * 1024 * 1024)) \
      < <(yes "line $i of a text file that compresses well") \
      >"$work/tree/data/text$i"
  fi
done
echo "tree: $files files, $(du -sm "$work/tree" | cut -f1) MiB"

# Runs a command under /usr/bin/time and prints its peak RSS and time.
measure() {
  local label=$1
  shift
  local log=$work/time.log
  SOURCE_DATE_EPOCH=1700000000 /usr/bin/time -v "$@" >/dev/null 2>"$log" || {
    cat "$log" >&2
    exit 1
  }
  local rss seconds
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  printf '%-8s peak RSS %6d KiB (%5.1f MiB)   wall %s\n' "$label" "$rss" \
    "$(echo "$rss / 1024" | bc -l)" "$seconds"
}

measure build "$qpk" build --name big --version 1.0 -o "$work/big.qpk" "$work/tree"
echo "package: $(du -m "$work/big.qpk" | cut -f1) MiB"
measure bundle "$qpk" bundle --name suite --version 1.0 -o "$work/suite.qpk" "$work/big.qpk"
measure inspect "$qpk" inspect "$work/suite.qpk"
measure verify "$qpk" verify "$work/suite.qpk"

[ "${KEEP:-0}" = 1 ] || rm -rf "$work"
