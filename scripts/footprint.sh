#!/usr/bin/env bash
# Builds the two release installers for this machine and shows what each
# costs: its stripped size, and its peak resident and private dirty memory
# while it installs a package of a few MB in stream mode.
#
#   scripts/footprint.sh [INSTALLER...]
#
#   static  build-footprint/static: Release, zlib, libcrypto and the C++
#           runtime inside (the default build)
#   shared  build-footprint/shared: MinSizeRel with INSTALLER_SHARED_RUNTIME,
#           the C and C++ runtimes, zlib and libcrypto as shared libraries
#
# Further installers given as arguments are measured beside them: another
# build for this machine, or the PowerPC ones of scripts/build_ppc.sh
# (build-ppc/installer, build-ppc/installer-shared), which run under
# qemu-ppc-static. FOOTPRINT_MB sets the payload's size in MiB before
# compression (default 8).
#
# The installer runs chrooted into a throwaway root (its -r option): as
# root directly, otherwise in a user namespace that maps the caller to
# root. The package is fed through a pipe in 64 KiB steps, so that the
# install lasts long enough to be watched; from its start to its exit the
# process's memory map is read again and again, and the highest Rss and
# Private_Dirty seen are printed, with the kernel's high-water mark of the
# resident set (VmHWM). Shared libraries count in Rss with the pages the
# process touched, in Private_Dirty with the pages it wrote (relocations,
# data). Under qemu only the guest's mappings (the low 4 GiB) count, and
# VmHWM, which would be the emulator's, is not shown.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cores=$(nproc)
payload_mb=${FOOTPRINT_MB:-8}

extra=()
for arg in "$@"; do
  [ -f "$arg" ] || { echo "no such installer: $arg" >&2; exit 2; }
  extra+=("$(realpath "$arg")")
done

# Configures and builds the installer (and qpk, for the package) in DIR
# with the further cmake arguments; the logs stay beside and in DIR.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DINSTALLER_TESTS=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { tail -n 30 "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" -j"$cores" --target installer qpk >"$dir/build.log" 2>&1 ||
    { tail -n 60 "$dir/build.log" >&2; exit 1; }
}

mkdir -p build-footprint
echo "== building build-footprint/static and build-footprint/shared"
build build-footprint/static -DCMAKE_BUILD_TYPE=Release
build build-footprint/shared -DCMAKE_BUILD_TYPE=MinSizeRel -DINSTALLER_SHARED_RUNTIME=ON

work=$(mktemp -d /tmp/footprint.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The payload: text pages that compress well and random blobs that do not,
# in sizes from a few KiB to a MiB.
mkdir -p "$work/payload/www" "$work/payload/lib"
per_file=$((payload_mb * 1024 * 1024 / 2 / 210))
for i in $(seq 1 20); do
  seq 1 $((per_file * i / 7)) >"$work/payload/www/page$i.txt"
  head -c $((per_file * i)) /dev/urandom >"$work/payload/lib/blob$i.bin"
done
# qpk warns that it signs with the development key; that is meant here.
SOURCE_DATE_EPOCH=1765500000 build-footprint/static/qpk build --name payload \
  --version 1.0 --note "footprint payload" -o "$work/payload.qpk" "$work/payload" \
  >"$work/qpk.log" 2>&1 || { cat "$work/qpk.log" >&2; exit 1; }
echo "== package: $(du -sk "$work/payload" | cut -f1) KiB in $(find "$work/payload" -type f | wc -l) files," \
  "$(($(stat -c %s "$work/payload.qpk") / 1024)) KiB packed"

# Writes FILE to standard output in 64 KiB steps with a pause after each.
feed() {
  local file=$1 size step=0
  size=$(stat -c %s "$file")
  while [ $((step * 65536)) -lt "$size" ]; do
    dd if="$file" bs=65536 skip="$step" count=1 status=none
    step=$((step + 1))
    sleep 0.01
  done
}

isPowerPC() { readelf -h "$1" | grep -q 'Machine: *PowerPC'; }

# The stripped size of BIN in KiB.
strippedKiB() {
  local bin=$1 tool=strip
  isPowerPC "$bin" && tool=powerpc-linux-gnu-strip
  "$tool" -o "$work/stripped" "$bin"
  echo $(($(stat -c %s "$work/stripped") / 1024))
}

# Sets rss and dirty (KiB) from the memory map of process PID: all of it
# from smaps_rollup, or with GUEST=1 the mappings below 4 GiB from smaps.
# Leaves rss empty when the process has no memory map (it has exited).
readMemory() {
  local pid=$1 guest=$2 key value _ counted=1
  rss='' dirty=''
  if [ "$guest" = 0 ]; then
    while read -r key value _; do
      case $key in
        Rss:) rss=$value ;;
        Private_Dirty:) dirty=$value ;;
      esac
    done 2>/dev/null <"/proc/$pid/smaps_rollup" || true
    return
  fi
  local r=0 d=0 seen=0
  while read -r key value _; do
    case $key in
      Rss:)
        seen=1
        if [ "$counted" = 1 ]; then r=$((r + value)); fi
        ;;
      Private_Dirty:)
        if [ "$counted" = 1 ]; then d=$((d + value)); fi
        ;;
      # A mapping's first line: START-END, in hex.
      *-*)
        counted=0
        if [ "${#key}" -le 17 ]; then counted=1; fi
        ;;
    esac
  done 2>/dev/null <"/proc/$pid/smaps" || true
  if [ "$seen" = 1 ]; then
    rss=$r dirty=$d
  fi
}

# Installs the package with BIN into a fresh root and prints
# "peak_rss peak_private_dirty vmhwm" in KiB ("-" for no VmHWM). Samples
# taken before the process has become the installer (or the emulator) are
# not counted: they would be the shell's.
measure() {
  local bin=$1 root=$work/root pid comm name guest=0 key value _
  local rss dirty hwm peak_rss=0 peak_dirty=0 peak_hwm=0 status=0 seen=0
  rm -rf "$root"
  mkdir -p "$root"/flash/{boot,var/pdb} "$root"/ram/pdb "$root"/rw
  local run=("$bin" -q -r "$root" -)
  if isPowerPC "$bin"; then
    guest=1
    run=(env QEMU_CPU=e300c3 QEMU_LD_PREFIX=/usr/powerpc-linux-gnu qemu-ppc-static "${run[@]}")
    name=qemu-ppc-static
  else
    name=$(basename "$bin" | cut -c1-15)
  fi
  [ "$(id -u)" = 0 ] || run=(unshare --user --map-root-user "${run[@]}")
  feed "$work/payload.qpk" | "${run[@]}" &
  pid=$!
  while [ -e "/proc/$pid" ]; do
    comm=
    read -r comm 2>/dev/null <"/proc/$pid/comm" || break
    [ "$comm" = "$name" ] || continue
    readMemory "$pid" "$guest"
    [ -n "$rss" ] || break
    seen=1
    if [ "$rss" -gt "$peak_rss" ]; then peak_rss=$rss; fi
    if [ "$dirty" -gt "$peak_dirty" ]; then peak_dirty=$dirty; fi
    if [ "$guest" = 1 ]; then continue; fi
    hwm=0
    while read -r key value _; do
      if [ "$key" = VmHWM: ]; then hwm=$value; fi
    done 2>/dev/null <"/proc/$pid/status" || true
    if [ "$hwm" -gt "$peak_hwm" ]; then peak_hwm=$hwm; fi
  done
  wait "$pid" || status=$?
  if [ "$seen" = 0 ]; then
    echo "$bin: the install ended before it could be watched" >&2
    return 1
  fi
  if [ "$status" != 0 ] || [ ! -f "$root/flash/var/pdb/payload/version" ]; then
    echo "$bin: the install failed (status $status)" >&2
    return 1
  fi
  if [ "$guest" = 1 ]; then peak_hwm=-; fi
  echo "$peak_rss $peak_dirty $peak_hwm"
}

echo "== stripped size and peak memory while installing (KiB)"
printf '%-40s %9s %7s %7s %14s\n' installer stripped rss vmhwm private_dirty
for bin in "$top/build-footprint/static/installer" "$top/build-footprint/shared/installer" "${extra[@]}"; do
  figures=$(measure "$bin")
  read -r rss dirty hwm <<<"$figures"
  printf '%-40s %9s %7s %7s %14s\n' "${bin#"$top"/}" "$(strippedKiB "$bin")" "$rss" "$hwm" "$dirty"
done
