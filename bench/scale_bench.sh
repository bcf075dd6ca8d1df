#!/usr/bin/env bash
# Scale runs of the installer, each checked for its result and timed whole
# with its peak resident memory (/usr/bin/time):
#
#   set    an installed set of 1000 packages with dependencies, provisions
#          and conflicts (built one tree level per directory install), then
#          300 candidates over it in one directory install; the outcome is
#          checked package by package.
#   files  one package of 20000 files, streamed into "installer -".
#   size   packages of 64 MiB, 256 MiB and 1 GiB, made while they stream
#          into "installer -" (no package file on disk); peak memory must
#          not grow with the size and stays below 16 MiB.
#
# usage: bench/scale_bench.sh [--quick] [--tmpfs] [set] [files] [size]
#   --quick   small sizes, to try the script itself
#   --tmpfs   put the scratch roots on a tmpfs (needs root and the memory;
#             the run moves into a private mount namespace); otherwise they
#             live on disk under the build directory
# Environment: BUILD_DIR (default build-sound-bench), SCALE_DIR (scratch
# roots), SCALE_N, SCALE_M, SCALE_FILES, SCALE_SIZES_MIB.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

quick=0
tmpfs=0
scenarios=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --tmpfs) tmpfs=1 ;;
    set|files|size) scenarios+=("$arg") ;;
    *) echo "usage: $0 [--quick] [--tmpfs] [set] [files] [size]" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(set files size)

if [ "$quick" = 1 ]; then
  n=${SCALE_N:-100} m=${SCALE_M:-30} files=${SCALE_FILES:-2000}
  sizes=${SCALE_SIZES_MIB:-"16 64"}
else
  n=${SCALE_N:-1000} m=${SCALE_M:-300} files=${SCALE_FILES:-20000}
  sizes=${SCALE_SIZES_MIB:-"64 256 1024"}
fi
rss_limit_kib=$((16 * 1024))

build=${BUILD_DIR:-$source_dir/build-sound-bench}
work=${SCALE_DIR:-$build/scale-runs}

# The tmpfs goes into a namespace of its own, so that it vanishes with the
# run whatever happens.
if [ "$tmpfs" = 1 ] && [ -z "${SCALE_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "--tmpfs needs root" >&2
    exit 2
  fi
  exec env SCALE_IN_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi

echo "== build ($build)"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DINSTALLER_BENCH=ON -DINSTALLER_TESTS=OFF >/dev/null
cmake --build "$build" --target installer make_scale_fixture -j"$(nproc)" \
  >/dev/null
installer=$build/installer
fixture=$build/make_scale_fixture

mkdir -p "$work"
if [ "$tmpfs" = 1 ]; then
  largest=0
  for s in $sizes; do [ "$s" -gt "$largest" ] && largest=$s; done
  # A large package lands twice for a while: its files and the received
  # copy of the image.
  need_mib=$((2 * largest + 512))
  avail_mib=$(($(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1024))
  if [ "$avail_mib" -lt $((need_mib + 2048)) ]; then
    echo "--tmpfs: ${avail_mib} MiB available, ${need_mib} MiB needed plus" \
      "2 GiB to spare; use the disk" >&2
    exit 2
  fi
  mount -t tmpfs -o size=${need_mib}m tmpfs "$work"
  where="tmpfs of ${need_mib} MiB"
else
  where="$(df -h --output=source,fstype "$work" | tail -1 | tr -s ' ')"
fi
echo "== scratch roots in $work ($where)"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A fresh router root: the fixed directories the installer expects.
new_root() {
  rm -rf "$1"
  mkdir -p "$1"/flash/boot "$1"/flash/var/pdb "$1"/flash/rw/pckg \
    "$1"/ram/pdb "$1"/rw
}

# measure LABEL COMMAND...: runs the command under /usr/bin/time and keeps
# wall, user, system seconds and peak RSS (KiB) in last_* for the report.
measure() {
  local label=$1
  shift
  local timings
  timings=$(mktemp)
  local status=0
  /usr/bin/time -f "%e %U %S %M" -o "$timings" "$@" || status=$?
  read -r last_wall last_user last_sys last_rss <"$timings"
  rm -f "$timings"
  printf '%-44s %8.2f s wall %7.2f s user %6.2f s sys %8d KiB peak RSS\n' \
    "$label" "$last_wall" "$last_user" "$last_sys" "$last_rss"
  return $status
}

# Installs what the package directory holds, then empties it: the router's
# scripts take the files away after a run.
directory_install() {
  local root=$1 label=$2
  measure "$label" "$installer" -q -r "$root" || fail "$label: status $?"
  find "$root/flash/rw/pckg" -maxdepth 1 -name '*.qpk' -delete
}

run_set() {
  echo "== set: $n installed packages, then $m candidates"
  local root=$work/set
  new_root "$root"
  local depth=0 total=0 peak=0
  while [ $(((1 << depth) - 1)) -lt "$n" ]; do
    "$fixture" world "$root/flash/rw/pckg" "$n" "$depth"
    directory_install "$root" "  installing tree level $depth" >/dev/null
    total=$(awk -v a="$total" -v b="$last_wall" 'BEGIN {print a + b}')
    [ "$last_rss" -gt "$peak" ] && peak=$last_rss
    depth=$((depth + 1))
  done
  printf '%-44s %8.2f s wall %35d KiB peak RSS\n' \
    "initial set, $depth directory installs" "$total" "$peak"
  local count
  count=$(find "$root/flash/var/pdb" -mindepth 1 -maxdepth 1 -type d | wc -l)
  [ "$count" = "$n" ] || fail "initial set: $count packages, expected $n"

  "$fixture" candidates "$root/flash/rw/pckg" "$n" "$m"
  directory_install "$root" "$m candidates over $n installed"
  "$fixture" check "$root" "$n" "$m" || fail "set: unexpected outcome"
  rm -rf "$root"
}

# stream_install LABEL BYTES FILES: makes the package while it streams
# into the installer; checks the files that arrived.
stream_install() {
  local label=$1 bytes=$2 count=$3
  local root=$work/stream
  new_root "$root"
  # Fed through a process substitution, so that measure runs in this shell
  # and its figures stay visible here.
  local status=0
  measure "$label" "$installer" -q -r "$root" - \
    < <("$fixture" stream "$bytes" "$count") || status=$?
  [ "$status" = 0 ] || fail "$label: status $status"
  local arrived size
  arrived=$(find "$root/flash/data" -type f | wc -l)
  size=$(find "$root/flash/data" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  [ "$arrived" = "$count" ] || fail "$label: $arrived files, expected $count"
  [ "$size" = "$bytes" ] || fail "$label: $size bytes, expected $bytes"
  [ "$(wc -l <"$root/flash/var/pdb/scale/files")" = "$count" ] ||
    fail "$label: database lists another number of files"
  [ ! -e "$root/flash/var/pdb/image" ] || fail "$label: image copy left"
  rm -rf "$root"
}

run_files() {
  echo "== files: one package of $files files"
  stream_install "$files files, $((files * 4)) KiB in all" \
    $((files * 4096)) "$files"
}

run_size() {
  echo "== size: packages made while they stream in"
  local smallest_rss=0
  for mib in $sizes; do
    local free_mib
    free_mib=$(df -m --output=avail "$work" | tail -1)
    if [ "$free_mib" -lt $((2 * mib + 256)) ]; then
      echo "  skipping $mib MiB: ${free_mib} MiB free in $work"
      continue
    fi
    measure "  generator alone, $mib MiB" \
      sh -c "'$fixture' stream $((mib * 1048576)) 16 >/dev/null" >/dev/null ||
      fail "generator"
    local generator=$last_wall
    stream_install "$mib MiB in 16 files" $((mib * 1048576)) 16
    printf '%-44s %8.2f s (%d MiB/s); the generator alone: %.2f s\n' \
      "" "$last_wall" "$(awk -v m="$mib" -v t="$last_wall" \
      'BEGIN {print (t > 0 ? int(m / t) : 0)}')" "$generator"
    [ "$smallest_rss" = 0 ] && smallest_rss=$last_rss
    [ "$last_rss" -lt "$rss_limit_kib" ] ||
      fail "$mib MiB: peak RSS $last_rss KiB, limit $rss_limit_kib KiB"
    echo "  peak RSS above the smallest size: $((last_rss - smallest_rss)) KiB"
  done
}

for scenario in "${scenarios[@]}"; do
  "run_$scenario"
done
if [ "$tmpfs" = 1 ]; then umount "$work"; fi
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
