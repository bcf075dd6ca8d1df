#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing.
# Usage: scripts/deps.sh [test]   ("test" adds the test and fuzzing tools)
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in g++ make cmake zlib1g-dev libssl-dev; do
  have_pkg "$p" || need+=("$p")
done
if [ "${1:-}" = test ]; then
  for p in libgtest-dev clang libclang-rt-14-dev util-linux strace groff-base; do
    have_pkg "$p" || need+=("$p")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
