#!/usr/bin/env bash
# The installer's main job timed against the physical floor and its peers.
# Needs only this repository; runs as any user (no sudo, see below).
#
# 1. Builds the installer and make_bench_package, and micro_bench when
#    MICRO=1 (Release, in $BUILD, default build-perf-bench).
# 2. Runs the peer benchmark (run_peers.sh beside this script): for each
#    preset ("large": 2,000 files / 200 MB, "many": 20,000 files / 40 MB) it
#    generates the payload, packs it, and times, interleaved over $ROUNDS
#    rounds, the floor program (floor.c, with and without one sync), tar
#    -xzf, the other package manager in safe and unsafe I/O mode, and the
#    installer. The installer row is a real directory install: the package
#    (the very zlib entry stream the floor reads, wrapped and signed by
#    make_bench_package) is linked into <root>/flash/rw/pckg/ of a fresh
#    sandbox root and installed with "installer -q -r <root>". Its command
#    also removes the run's two marker files (postlog, PCKGS_CHANGED),
#    which are not payload, so that the result check passes; that costs
#    about 2 ms of each timing.
# 3. Prints, per preset, the medians and the ratios to the floor rows, tar
#    and the unsafe-I/O package manager: both the ratio of the medians and
#    the median of the per-round ratios (rows of one round run back to back,
#    so the latter is steadier on a busy machine), and the peak RSS.
# 4. Installs one package of about $BIG_MB MiB (synthetic payload) and
#    reports its peak RSS, which must not grow with the package.
# 5. Runs the micro-benchmarks and prints the two comparisons they exist
#    for: the signature check against SHA-1 over 1 MiB, and planning 1,000
#    installed packages against inflating 10 MB.
#
# The installer chroots into its sandbox root and the package manager peer
# installs as root. Run by anyone but root, steps 2 and 4 run as root of an
# unprivileged user namespace (unshare --user --map-root-user --mount), so
# no sudo is needed; where user namespaces are not allowed the script says
# so and stops before building. The machine's root runs them as they are.
# What the build or the peers need and is missing is installed with
# apt-get when root runs this, and named otherwise. A missing peer (tar,
# the package manager) only loses its rows.
#
# Environment: PRESETS="large many" ROUNDS=9 WORK=/tmp/installer-bench-$USER
#   BUILD=<repo>/build-perf-bench SKIP_GEN=1 (re-use generated payloads)
#   BIG_MB=1024 (0: skip) MICRO=1 (0: skip the micro-benchmarks)
#   USERNS=auto|1|0 (1: a user namespace even for root; 0: never)
#   BASE_INSTALLER=<path> times an earlier build's installer beside this
#   one ("installer-base"), for a change measured in one run
# Disk: about 1 GB under $WORK for the presets, plus about 3.5 GB while the
# big package is checked (removed afterwards).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
# shellcheck source=bench_common.sh source-path=SCRIPTDIR
. "$HERE/bench_common.sh"
BUILD=${BUILD:-$REPO/build-perf-bench}
WORK=${WORK:-/tmp/installer-bench-$(id -un)}
PRESETS=${PRESETS:-"large many"}
ROUNDS=${ROUNDS:-9}
BIG_MB=${BIG_MB:-1024}
MICRO=${MICRO:-1}
PY=$BENCH_PY
export WORK PRESETS ROUNDS

log() { bench_log "$@"; }

# ---------------------------------------------------------------- tools
bench_want_peer_tools
bench_want cmake command -v cmake
bench_want g++ command -v c++
bench_want make command -v make
# Only the micro-benchmarks need Google Benchmark.
if [ "$MICRO" = 1 ]; then
  bench_want libbenchmark-dev bench_have_file /usr/include/benchmark/benchmark.h
fi
bench_install_missing || exit 1
bench_check_root_way || exit 1
mkdir -p "$WORK"
[ -w "$WORK" ] || { echo "install_bench.sh: cannot write to WORK=$WORK" >&2; exit 1; }

# ---------------------------------------------------------------- build
targets=(installer make_bench_package)
[ "$MICRO" = 1 ] && targets+=(micro_bench)
log "building ${targets[*]} in $BUILD"
cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BENCH=ON \
    -DINSTALLER_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}" >/dev/null
INSTALLER=$BUILD/installer
MAKE_PKG=$BUILD/make_bench_package

# ---------------------------------------------------------------- peers
export INSTALLER_LABEL=installer
export INSTALLER_BUILD="$MAKE_PKG wrap {zz} {work}/payload.qpk"
export INSTALLER_PREP="mkdir -p {target}/flash/rw/pckg {target}/flash/boot {target}/ram && ln {work}/payload.qpk {target}/flash/rw/pckg/payload.qpk"
export INSTALLER_CMD="sh -c \"$INSTALLER -q -r {target} && rm -f {target}/flash/postlog {target}/flash/PCKGS_CHANGED\""
# BASE_INSTALLER: an earlier build's installer, timed beside this one.
if [ -n "${BASE_INSTALLER:-}" ]; then
  export BASE_CMD="sh -c \"$BASE_INSTALLER -q -r {target} && rm -f {target}/flash/postlog {target}/flash/PCKGS_CHANGED\""
fi
export INSTALLER_SUBDIR=flash
export INSTALLER_IGNORE="var rw boot"
log "running bench/run_peers.sh (ROUNDS=$ROUNDS, PRESETS=$PRESETS, WORK=$WORK)"
bash "$HERE/run_peers.sh"

echo
echo "## installer against its references"
for P in $PRESETS; do
    "$PY" - "$WORK/$P/table.json" "$WORK/$P/rss.tsv" <<'EOF'
import json, statistics, sys
table = json.load(open(sys.argv[1]))
raw = table["raw"]
rss = {}
for line in open(sys.argv[2]):
    parts = line.rstrip("\n").split("\t")
    if len(parts) == 2 and parts[1]:
        rss[parts[0]] = int(parts[1]) / 1024
me = raw["installer"]["wall"]
print("preset %s: installer median %.3f s, peak RSS %.1f MiB" % (
    table["preset"], statistics.median(me), rss.get("installer", float("nan"))))
for ref in ("floor", "floor+sync", "tar-xzf", "dpkg-unsafe-io", "dpkg-safe-io"):
    if ref not in raw:
        print("  vs %-15s skipped: not on this machine" % ref)
        continue
    other = raw[ref]["wall"]
    paired = [a / b for a, b in zip(me, other)]
    print("  vs %-15s median %.3f s  ratio of medians %.2f  median of round ratios %.2f"
          % (ref, statistics.median(other), statistics.median(me) / statistics.median(other),
             statistics.median(paired)))
if "floor" in rss and "installer" in rss:
    print("  peak RSS vs floor: %.1f / %.1f MiB = %.2f" % (
        rss["installer"], rss["floor"], rss["installer"] / rss["floor"]))
EOF
done
echo "loadavg at the end: $(cut -d' ' -f1-3 /proc/loadavg) (on an idle machine it stays near 1)"

# ---------------------------------------------------------------- big package
if [ "$BIG_MB" -gt 0 ]; then
    B="$WORK/big"
    rm -rf "$B"; mkdir -p "$B"
    # Half random, half text-like: about 1.58 bytes of data per byte of
    # package at the compression level make_bench_package uses.
    bytes=$((BIG_MB * 1024 * 1024 * 158 / 100))
    log "big: synthetic payload of $bytes bytes"
    "$MAKE_PKG" synth "$bytes" 512 "$B/payload.zz"
    "$MAKE_PKG" wrap "$B/payload.zz" "$B/payload.qpk"
    rm -f "$B/payload.zz"
    T="$B/target"
    mkdir -p "$T/flash/rw/pckg" "$T/flash/boot" "$T/ram"
    mv "$B/payload.qpk" "$T/flash/rw/pckg/payload.qpk"
    sync
    bench_as_root /usr/bin/time -v -o "$B/time-v.txt" "$INSTALLER" -q -r "$T"
    size=$(stat -c %s "$T/flash/rw/pckg/payload.qpk")
    files=$(find "$T/flash" -path "$T/flash/var" -prune -o -path "$T/flash/rw" -prune -o -type f -name 'file*' -print | wc -l)
    kb=$(awk -F': ' '/Maximum resident set size/{print $2}' "$B/time-v.txt")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$B/time-v.txt")
    echo
    echo "## big package: $((size / 1048576)) MiB package, $files files installed, wall $wall, peak RSS $(awk "BEGIN{printf \"%.1f\", $kb/1024}") MiB"
    rm -rf "$B"
fi

# ---------------------------------------------------------------- micro
if [ "$MICRO" = 1 ]; then
    log "micro-benchmarks"
    "$BUILD/micro_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out="$WORK/micro.json" --benchmark_out_format=json
    echo
    echo "## micro-benchmark comparisons (median CPU time of 5 repetitions)"
    "$PY" - "$WORK/micro.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
cpu = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        cpu[b["run_name"]] = b["cpu_time"] * unit[b["time_unit"]]
def compare(a, b, goal):
    if a in cpu and b in cpu:
        print("  %-22s %9.3f ms  vs %-22s %9.3f ms  ratio %.2f (%s)" % (
            a, cpu[a] * 1e3, b, cpu[b] * 1e3, cpu[a] / cpu[b], goal))
compare("BM_VerifySignature", "BM_Sha1OneMiB", "goal: below 1")
compare("BM_PlanMixed", "BM_InflateStream10MB", "goal: below 1")
compare("BM_PlanCascade", "BM_InflateStream10MB", "goal: below 1")
compare("BM_InflateStream10MB", "BM_ZlibByHand10MB", "stream classes over bare zlib")
EOF
fi
