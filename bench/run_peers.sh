#!/usr/bin/env bash
# Physical-floor and peer benchmark for the package installer's main job:
# read package bytes + SHA-1 them + zlib-inflate + write the files + rename.
#
# Rebuilds everything from scratch under $WORK: generates the payload trees
# (gen_payload.py), packs them (zlib entry stream by pack_payload.py,
# .tar.gz, .deb), builds floor.c, checks every writing tool's output once
# (this is also the warm-up), then times all rows interleaved: ROUNDS
# rounds, each one hyperfine run (-N, 1 run per command) over all rows in a
# rotated order, each run into a fresh empty target directory (rm -rf,
# mkdir, sync in --prepare, not timed), inputs in the page cache. Peak RSS
# comes from one /usr/bin/time -v run per row. Prints a table of medians
# per preset (bench_report.py).
#
# Runs as root without sudo: anyone but root runs the whole benchmark as
# root of a user namespace of its own (see bench_common.sh), so every row
# pays the same and the installer row may chroot. A missing peer (tar,
# the package manager) loses its rows, with a note; a missing tool that
# every row needs is installed with apt-get when the machine's root runs
# this, and named otherwise.
#
# Environment:
#   WORK=/tmp/installer-bench-$USER   PRESETS="large many"   ROUNDS=9
#   SEED=1   DEB_ZLEVEL=6 (dpkg-deb's own gzip default is 9)
#   ZLEVEL=6 (entry stream)   USERNS=auto|1|0 (see bench_common.sh)
#   SKIP_GEN=1 re-uses the payload and archives already in $WORK/<preset>/
#   (they are kept; delete $WORK to reclaim ~0.8 GB).
#
# Adding the project's installer as one more row:
#   INSTALLER_LABEL=installer
#   INSTALLER_BUILD='shell command, run once per preset after packing (also
#        with SKIP_GEN=1)'
#        e.g. build {work}/payload.pkg from {payload} or {zz}
#   INSTALLER_CMD='command, run by hyperfine -N (no shell; wrap redirections
#        in sh -c "...")'  e.g. 'sh -c "./installer -q -r {target} - < {work}/payload.pkg"'
#   INSTALLER_PREP='shell snippet run after the fresh target dir is made,
#        before every run', e.g. 'mkdir -p {target}/flash/var/pdb {target}/ram'
#   BASE_CMD='the same for an earlier build', timed beside it as the row
#        "installer-base", so that a change is measured against its
#        starting point in one run
#   INSTALLER_SUBDIR='flash'   where the payload tree lands inside {target}
#   INSTALLER_IGNORE='var'     top-level names in that dir to ignore when
#                              checking the result (space separated)
# Placeholders: {zz} entry stream, {payload} payload dir, {target} fresh
# target dir, {work} per-preset work dir, {preset} preset name.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench_common.sh source-path=SCRIPTDIR
. "$BENCH_DIR/bench_common.sh"

# Fixed before a user namespace is entered, where the user is called root.
WORK=${WORK:-/tmp/installer-bench-$(id -un)}
PRESETS=${PRESETS:-"large many"}
ROUNDS=${ROUNDS:-9}
SEED=${SEED:-1}
DEB_ZLEVEL=${DEB_ZLEVEL:-6}
ZLEVEL=${ZLEVEL:-6}
PY=$BENCH_PY
export WORK PRESETS ROUNDS SEED DEB_ZLEVEL ZLEVEL
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"   # dpkg wants ldconfig etc.
export LC_ALL=C

log() { bench_log "$@"; }

# ---------------------------------------------------------------- tools
if [ "${BENCH_IN_USERNS:-0}" != 1 ]; then
    bench_want_peer_tools
    bench_install_missing || exit 1
    bench_check_root_way || exit 1
    if bench_wants_userns; then
        log "running as root of a user namespace (unshare --user --map-root-user --mount)"
        bench_as_root bash "${BASH_SOURCE[0]}" "$@"
        exit
    fi
fi

HAVE_TAR=1
{ command -v tar && command -v gzip; } >/dev/null || HAVE_TAR=0
HAVE_DPKG=1
{ command -v dpkg && command -v dpkg-deb; } >/dev/null || HAVE_DPKG=0
SKIPPED=()
[ "$HAVE_TAR" = 1 ] || SKIPPED+=("tar-xzf (no tar or gzip)")
[ "$HAVE_DPKG" = 1 ] || SKIPPED+=("dpkg-safe-io, dpkg-unsafe-io (no dpkg)")
for s in ${SKIPPED[@]+"${SKIPPED[@]}"}; do log "skipping $s"; done

mkdir -p "$WORK"
[ -w "$WORK" ] || { echo "run_peers.sh: cannot write to WORK=$WORK" >&2; exit 1; }
T0=$(date +%s)

# ---------------------------------------------------------------- environment
{
    echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cpus, $(free -g | awk '/Mem:/{print $2}') GiB, kernel $(uname -r)"
    echo "sha_ni: $(grep -q -w sha_ni /proc/cpuinfo && echo yes || echo no)"
    echo "target fs: $(df -T "$WORK" | awk 'NR==2{print $2}') ($(findmnt -no OPTIONS -T "$WORK" 2>/dev/null || echo '?'))"
    echo "run as: $(id -un), uid map $(awk 'NR == 1 { print $1, $2, $3 }' /proc/self/uid_map)"
    echo "zlib: $(dpkg-query -W -f '${Version}' zlib1g 2>/dev/null || echo '?') (runtime $("$PY" -c 'import zlib;print(zlib.ZLIB_RUNTIME_VERSION)'))"
    tools="$(hyperfine --version)"
    [ "$HAVE_TAR" = 1 ] && tools+=", $(tar --version | head -1), $(gzip --version | head -1)"
    [ "$HAVE_DPKG" = 1 ] && tools+=", dpkg $(dpkg-query -W -f '${Version}' dpkg)"
    echo "tools: $tools, $("$PY" --version)"
    [ "$HAVE_DPKG" = 1 ] && echo "dpkg.cfg.d: $(grep -h -v '^#' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | tr '\n' ' ')"
    if command -v openssl >/dev/null; then
        echo "openssl: $(openssl version)"
        for v in "sha1" "-evp sha1"; do
            # shellcheck disable=SC2086
            r=$(cd "$WORK" && openssl speed -seconds 1 -bytes 16384 $v 2>/dev/null | awk '/^sha1/{print $2}')
            echo "openssl speed $v (16 KiB blocks): $r"
        done
        r=$(cd "$WORK" && OPENSSL_ia32cap=":~0x20000000" openssl speed -seconds 1 -bytes 16384 -evp sha1 2>/dev/null | awk '/^sha1/{print $2}')
        echo "openssl speed -evp sha1 with SHA extensions masked (OPENSSL_ia32cap): $r"
    fi
    for s in ${SKIPPED[@]+"${SKIPPED[@]}"}; do echo "skipped: $s"; done
} | tee "$WORK/env.txt"

# ---------------------------------------------------------------- floor
log "building floor"
cc -O2 -Wall -o "$WORK/floor" "$BENCH_DIR/floor.c" -lz -lcrypto
FLOOR="$WORK/floor"

subst() {  # subst TEMPLATE -> template with placeholders filled in
    local s=$1
    s=${s//\{zz\}/$ZZ}
    s=${s//\{payload\}/$PAYLOAD}
    s=${s//\{target\}/$TGT}
    s=${s//\{work\}/$W}
    s=${s//\{preset\}/$P}
    printf '%s' "$s"
}

PYCODE="import sys,zlib,hashlib;h=hashlib.sha1();d=zlib.decompressobj();f=open(sys.argv[1],'rb',buffering=0);n=sum(h.update(b) or len(d.decompress(b)) for b in iter(lambda:f.read(65536),b''));print(n+len(d.flush()),h.hexdigest())"

ALL_MD=()
for P in $PRESETS; do
    W="$WORK/$P"
    PAYLOAD="$W/payload"
    ZZ="$W/payload.zz"
    TGZ="$W/payload.tar.gz"
    DEB="$W/payload.deb"
    TGT="$W/target"
    # --------------------------------------------------------- inputs
    if [ "${SKIP_GEN:-0}" = 1 ] && [ -f "$W/stats.json" ] && [ -f "$W/manifest.json" ]; then
        log "$P: re-using $W"
    else
        rm -rf "$W"; mkdir -p "$W"
        log "$P: generating payload"
        "$PY" "$BENCH_DIR/gen_payload.py" "$PAYLOAD" --preset "$P" --seed "$SEED" --stats "$W/stats.json" >/dev/null
        log "$P: packing entry stream (zlib level $ZLEVEL)"
        "$PY" "$BENCH_DIR/pack_payload.py" "$PAYLOAD" "$ZZ" --level "$ZLEVEL" > "$W/pack.json"
        "$PY" "$BENCH_DIR/bench_report.py" manifest "$PAYLOAD" "$W/manifest.json" >/dev/null
    fi
    # The archives are made whenever missing, so that a peer installed
    # since the payload was generated gets its input.
    if [ "$HAVE_TAR" = 1 ] && [ ! -f "$TGZ" ]; then
        log "$P: tar.gz (gzip default level)"
        tar -C "$PAYLOAD" --sort=name --owner=0 --group=0 --numeric-owner -cf - . | gzip -n > "$TGZ.part"
        mv "$TGZ.part" "$TGZ"
    fi
    if [ "$HAVE_DPKG" = 1 ] && [ ! -f "$DEB" ]; then
        log "$P: .deb (dpkg-deb -Zgzip -z$DEB_ZLEVEL)"
        rm -rf "$W/debroot"
        mkdir -p "$W/debroot/DEBIAN"
        cp -al "$PAYLOAD/." "$W/debroot/"
        printf 'Package: bench-payload\nVersion: 1.0\nArchitecture: all\nMaintainer: bench <bench@localhost>\nDescription: benchmark payload\n generated files\n' > "$W/debroot/DEBIAN/control"
        dpkg-deb --root-owner-group -Zgzip -z"$DEB_ZLEVEL" -b "$W/debroot" "$DEB.part" >/dev/null
        mv "$DEB.part" "$DEB"
        rm -rf "$W/debroot"
    fi
    if [ -n "${INSTALLER_BUILD:-}" ]; then
        log "$P: INSTALLER_BUILD"
        sh -c "$(subst "$INSTALLER_BUILD")"
    fi
    BYTES=$("$PY" -c 'import json,sys;print(json.load(open(sys.argv[1]))["bytes"])' "$W/stats.json")
    NFILES=$("$PY" -c 'import json,sys;print(json.load(open(sys.argv[1]))["files"])' "$W/stats.json")
    ZSHA=$(sha1sum "$ZZ" | cut -d' ' -f1)
    INPUTS=("$ZZ")
    [ "$HAVE_TAR" = 1 ] && INPUTS+=("$TGZ")
    [ "$HAVE_DPKG" = 1 ] && INPUTS+=("$DEB")
    stat --printf '   %s\t%n\n' "${INPUTS[@]}" >&2

    # --------------------------------------------------------- rows
    # label | prepare | command | verify subdir ("-": no output) | ignored top-level names
    PLAIN_PREP="sh -c 'rm -rf $TGT && mkdir $TGT && sync'"
    DPKG_PREP="sh -c 'rm -rf $TGT && mkdir -p $TGT/var/lib/dpkg/info $TGT/var/lib/dpkg/updates $TGT/var/lib/dpkg/triggers && : > $TGT/var/lib/dpkg/status && sync'"
    NONE_PREP="sh -c 'rm -rf $TGT && sync'"
    LABELS=(); PREPS=(); CMDS=(); VSUB=(); VIGN=()
    add() { LABELS+=("$1"); PREPS+=("$2"); CMDS+=("$3"); VSUB+=("$4"); VIGN+=("${5:-}"); }
    add floor            "$PLAIN_PREP" "$FLOOR $ZZ $TGT" ""
    add floor+sync       "$PLAIN_PREP" "$FLOOR -y $ZZ $TGT" ""
    add floor-stage-root "$PLAIN_PREP" "$FLOOR -S root $ZZ $TGT" ""
    add floor-cpu        "$NONE_PREP"  "$FLOOR -m cpu $ZZ" -
    add floor-cpu-nosha  "$NONE_PREP"  "$FLOOR -m cpu -n $ZZ" -
    if [ "$HAVE_TAR" = 1 ]; then
        add tar-xzf      "$PLAIN_PREP" "tar -xzf $TGZ -C $TGT" ""
    fi
    # dpkg's default is safe I/O (fsync of every file before its rename), but
    # Debian container images ship /etc/dpkg/dpkg.cfg.d/docker-apt-speedup
    # with force-unsafe-io, so the safe mode is asked for explicitly.
    if [ "$HAVE_DPKG" = 1 ]; then
        add dpkg-safe-io   "$DPKG_PREP" "dpkg --root=$TGT --log=/dev/null --refuse-unsafe-io -i $DEB" "" var
        add dpkg-unsafe-io "$DPKG_PREP" "dpkg --root=$TGT --log=/dev/null --force-unsafe-io -i $DEB" "" var
    fi
    add python-zlib-sha1 "$NONE_PREP"  "$PY -c \"$PYCODE\" $ZZ" -
    if [ -n "${INSTALLER_CMD:-}" ]; then
        IPREP=$PLAIN_PREP
        if [ -n "${INSTALLER_PREP:-}" ]; then
            IPREP="sh -c 'rm -rf $TGT && mkdir $TGT && $(subst "$INSTALLER_PREP") && sync'"
        fi
        add "${INSTALLER_LABEL:-installer}" "$IPREP" "$(subst "$INSTALLER_CMD")" "${INSTALLER_SUBDIR:-}" "${INSTALLER_IGNORE:-}"
        if [ -n "${BASE_CMD:-}" ]; then
            add installer-base "$IPREP" "$(subst "$BASE_CMD")" "${INSTALLER_SUBDIR:-}" "${INSTALLER_IGNORE:-}"
        fi
    fi
    N=${#LABELS[@]}
    : > "$W/labels.tsv"
    for ((i = 0; i < N; i++)); do printf '%s\t%s\n' "${LABELS[$i]}" "${LABELS[$i]}" >> "$W/labels.tsv"; done

    # --------------------------------------------------------- check + warm-up
    cat "${INPUTS[@]}" > /dev/null
    log "$P: checking each row's result once (also the warm-up)"
    for ((i = 0; i < N; i++)); do
        eval "${PREPS[$i]}"
        out=$(eval "${CMDS[$i]}" 2>&1) || { echo "${LABELS[$i]} failed: $out" >&2; exit 1; }
        if [ "${VSUB[$i]}" = - ]; then
            case "$out" in
                *"$ZSHA"*) res="OK: sha1 matches sha1sum";;
                *"data=$BYTES sha1=-"*) res="OK: inflated $BYTES data bytes (no sha1)";;
                *) res="FAIL: sha1 not in output: $out";;
            esac
        else
            ign=(); for g in ${VIGN[$i]}; do ign+=(--ignore "$g"); done
            res=$("$PY" "$BENCH_DIR/bench_report.py" verify "$W/manifest.json" "$TGT" --subdir "${VSUB[$i]}" ${ign[@]+"${ign[@]}"}) || true
        fi
        printf '   %-18s %s\n' "${LABELS[$i]}" "$res" >&2
        case "$res" in OK*) ;; *) exit 1;; esac
    done

    # --------------------------------------------------------- timing rounds
    rm -f "$W"/round-*.json
    for ((r = 1; r <= ROUNDS; r++)); do
        args=()
        for ((k = 0; k < N; k++)); do
            i=$(((k + r) % N))
            args+=(--prepare "${PREPS[$i]}")
        done
        for ((k = 0; k < N; k++)); do
            i=$(((k + r) % N))
            args+=(-n "${LABELS[$i]}" "${CMDS[$i]}")
        done
        hyperfine -N -r 1 --style none --export-json "$(printf '%s/round-%02d.json' "$W" "$r")" "${args[@]}" >/dev/null
        # load average (ours is ~1): a higher value means other work shared the machine
        printf '   round %d/%d done (%ds, loadavg %s)\n' "$r" "$ROUNDS" $(($(date +%s) - T0)) "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
    done

    # --------------------------------------------------------- peak RSS
    : > "$W/rss.tsv"
    for ((i = 0; i < N; i++)); do
        eval "${PREPS[$i]}"
        eval "/usr/bin/time -v -o $W/time-v.${LABELS[$i]}.txt ${CMDS[$i]}" >/dev/null 2>&1
        kb=$(awk -F': ' '/Maximum resident set size/{print $2}' "$W/time-v.${LABELS[$i]}.txt")
        printf '%s\t%s\n' "${LABELS[$i]}" "$kb" >> "$W/rss.tsv"
    done
    rm -rf "$TGT"

    note="$NFILES files, entry stream $(stat -c %s "$ZZ") B"
    [ "$HAVE_TAR" = 1 ] && note+=", tar.gz $(stat -c %s "$TGZ") B"
    [ "$HAVE_DPKG" = 1 ] && note+=", deb $(stat -c %s "$DEB") B"
    note+=", $ROUNDS rounds"
    for s in ${SKIPPED[@]+"${SKIPPED[@]}"}; do note+="; skipped $s"; done
    echo
    "$PY" "$BENCH_DIR/bench_report.py" table --preset "$P" --bytes "$BYTES" \
        --rounds "$W/round-*.json" --labels "$W/labels.tsv" --rss "$W/rss.tsv" \
        --ref floor --note "$note" --md "$W/table.md" --json "$W/table.json"
    echo
    ALL_MD+=("$W/table.md")
done

cat "${ALL_MD[@]}" > "$WORK/tables.md"
log "done in $(($(date +%s) - T0)) s; tables in $WORK/tables.md, raw per-round JSON in $WORK/<preset>/"
