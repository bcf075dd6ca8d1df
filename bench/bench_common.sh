# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): logging, the tools a
# run needs, and running as root without sudo.
#
# The installer chroots into its sandbox root, and the package manager
# peer wants root to install. Neither needs the machine's root: as root of
# a user namespace of our own (unshare --user --map-root-user, with a
# private mount namespace) both work, and every file they make belongs to
# the calling user outside. USERNS picks the way:
#   auto (default)  root runs as it is, anyone else in a user namespace
#   1               always in a user namespace, root too (to compare)
#   0               never; then the benchmark must run as root

bench_log() { printf '== %s\n' "$*" >&2; }

# The system python: a version manager's shim costs start-up time in the
# rows that run python.
if [ -x /usr/bin/python3 ]; then
    BENCH_PY=/usr/bin/python3
else
    BENCH_PY=$(command -v python3 || echo python3)
fi

# Root, and not only of the user namespace made here (where apt-get cannot
# install anything).
bench_can_install() {
    [ "$(id -u)" = 0 ] && [ "${BENCH_IN_USERNS:-0}" != 1 ] && command -v apt-get >/dev/null
}

# bench_want PACKAGE TEST...: notes the Debian PACKAGE as missing unless the
# command TEST succeeds.
BENCH_MISSING=()
bench_want() {
    local pkg=$1
    shift
    "$@" >/dev/null 2>&1 || BENCH_MISSING+=("$pkg")
}
bench_have_file() { [ -f "$1" ]; }

# The tools every run of run_peers.sh needs (tar and the package manager
# are only peers: their rows are skipped when they are missing).
bench_want_peer_tools() {
    bench_want hyperfine command -v hyperfine
    bench_want time test -x /usr/bin/time
    bench_want gcc command -v cc
    bench_want zlib1g-dev bench_have_file /usr/include/zlib.h
    bench_want libssl-dev bench_have_file /usr/include/openssl/evp.h
    bench_want python3 command -v "$BENCH_PY"
}

# Installs what bench_want found missing when root runs us and apt-get is
# there; otherwise names it and fails.
bench_install_missing() {
    [ ${#BENCH_MISSING[@]} -eq 0 ] && return 0
    local -a pkgs
    mapfile -t pkgs < <(printf '%s\n' "${BENCH_MISSING[@]}" | sort -u)
    if bench_can_install; then
        bench_log "installing ${pkgs[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >/dev/null && apt-get install -y -qq "${pkgs[@]}" >/dev/null || return 1
        BENCH_MISSING=()
        return 0
    fi
    printf '%s: missing %s (Debian package names); install them (apt-get install %s, as root) or run this as root, which installs them\n' \
        "$(basename "$0")" "${pkgs[*]}" "${pkgs[*]}" >&2
    return 1
}

# True when commands must go through a user namespace to run as root (not
# when already inside the one we made).
bench_wants_userns() {
    [ "${BENCH_IN_USERNS:-0}" = 1 ] && return 1
    case "${USERNS:-auto}" in
        1) return 0 ;;
        0) return 1 ;;
        *) [ "$(id -u)" != 0 ] ;;
    esac
}

BENCH_USERNS=(unshare --user --map-root-user --mount)

# Checks that the benchmark can run its root parts; says why not and what
# would help otherwise.
bench_check_root_way() {
    if ! bench_wants_userns; then
        [ "$(id -u)" = 0 ] && return 0
        echo "$(basename "$0"): USERNS=0 needs root: the installer chroots into its sandbox root" >&2
        return 1
    fi
    local why
    if ! command -v unshare >/dev/null; then
        why="there is no unshare (Debian package util-linux)"
    elif ! why=$("${BENCH_USERNS[@]}" true 2>&1); then
        why="'${BENCH_USERNS[*]} true' failed: ${why:-no message}"
    else
        return 0
    fi
    cat >&2 <<EOF
$(basename "$0"): cannot run as root here: $why.
The installer chroots into its sandbox root and the package manager peer
installs as root; without sudo both run as root of an unprivileged user
namespace. Run as root (sudo), or allow unprivileged user namespaces:
user.max_user_namespaces above 0, kernel.unprivileged_userns_clone=1 where
the kernel has it, kernel.apparmor_restrict_unprivileged_userns=0 where
AppArmor restricts them.
EOF
    return 1
}

# bench_as_root COMMAND...: runs COMMAND as root, in a user namespace when
# bench_wants_userns says so.
bench_as_root() {
    if bench_wants_userns; then
        BENCH_IN_USERNS=1 "${BENCH_USERNS[@]}" "$@"
    else
        "$@"
    fi
}
