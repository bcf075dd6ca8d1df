#!/usr/bin/env bash
# Builds the installer and qpk, makes a few sample packages with the
# development key, drops them into a demo router root and runs the
# installer's main job there: a directory install, then the listing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "run as root: the installer changes its root directory (chroot) to the demo root" >&2
  exit 1
fi
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target installer qpk

root=$PWD/demo-root
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$root"
mkdir -p "$root"/flash/{boot,var/pdb,rw/pckg} "$root"/ram/pdb "$root"/rw
export SOURCE_DATE_EPOCH=1765500000
pckg=$root/flash/rw/pckg

# A plain package: a library.
mkdir -p "$work/libnet/lib"
echo "network library 1.2" > "$work/libnet/lib/libnet.so"
build/qpk build --name libnet --version 1.2 --note "network library" \
  --provides 'net-api=1.0..1.9' -o "$pckg/libnet-1.2.qpk" "$work/libnet"

# A package with a dependency on the library (installed after it).
mkdir -p "$work/webui/www" "$work/webui/bin"
echo "<h1>router</h1>" > "$work/webui/www/index.html"
printf '#!/bin/sh\necho webui\n' > "$work/webui/bin/webui"
chmod 755 "$work/webui/bin/webui"
build/qpk build --name webui --version 2.0.1 --note "web interface" \
  --depends 'net-api>=1.0' -o "$pckg/a-webui-2.0.1.qpk" "$work/webui"

# A bundle of two tools that keeps its image in the package database; its
# list leaves "trace" disabled.
mkdir -p "$work/ping/bin" "$work/trace/bin"
echo "ping tool" > "$work/ping/bin/ping"
echo "trace tool" > "$work/trace/bin/trace"
build/qpk build --name ping --version 1.0 -o "$work/ping.qpk" "$work/ping"
build/qpk build --name trace --version 1.0 -o "$work/trace.qpk" "$work/trace"
echo "nettools image" > "$work/nettools.img"
build/qpk bundle --name nettools --version 3.20rc2 --note "diagnostics" \
  --image "$work/nettools.img" --list trace -o "$pckg/nettools.qpk" "$work/ping.qpk" "$work/trace.qpk"

echo "== package files waiting in /flash/rw/pckg/"
ls -l "$pckg"
echo "== installer -r demo-root (directory install)"
# set -e would end the demo at a failed install without a word; the status
# is kept, printed, and passed on when the install failed.
status=0
build/installer -r "$root" || status=$?
echo "== exit status $status"
if [ "$status" -ne 0 ]; then
  echo "the directory install failed (status $status)" >&2
  exit "$status"
fi
echo "== installer -r demo-root --show"
build/installer -r "$root" --show
echo "== files now on the demo flash"
(cd "$root" && find flash -type f -o -type l | grep -v '^flash/rw/pckg' | sort)
echo "== post-install log (/flash/postlog)"
cat "$root/flash/postlog"
