#!/usr/bin/env bash
# Stages "cmake --install" of a build directory into a scratch prefix and
# checks that both programs and both man pages land where they belong, that
# the programs run, and that the man pages format without warnings.
#   scripts/check_install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: scripts/check_install.sh BUILD_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
status=0
for file in sbin/installer bin/qpk share/man/man8/installer.8 share/man/man1/qpk.1; do
  if [ ! -f "$stage/$file" ]; then
    echo "missing after install: $file" >&2
    status=1
  fi
done
[ $status -eq 0 ] || exit $status
"$stage/bin/qpk" --version | grep -q '^trusted key: ' || {
  echo "installed qpk does not run" >&2
  exit 1
}
"$stage/sbin/installer" --usage | grep -q '^usage: installer' || {
  echo "installed installer does not run" >&2
  exit 1
}
if command -v groff >/dev/null 2>&1; then
  for page in share/man/man8/installer.8 share/man/man1/qpk.1; do
    warnings=$(groff -man -ww -z "$stage/$page" 2>&1)
    if [ -n "$warnings" ]; then
      echo "$page: $warnings" >&2
      exit 1
    fi
  done
fi
echo "check_install: installer, qpk and both man pages staged"
