#!/usr/bin/env bash
# Fails when an include goes up the layers. The folders are layers, bottom
# to top: platform, model, pkgfile, store, frontend; tools sits beside them
# and may use every layer but the front end. Tests, fuzz targets and
# benchmarks may use anything.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    platform) echo 0 ;;
    model) echo 1 ;;
    pkgfile) echo 2 ;;
    store) echo 3 ;;
    frontend) echo 4 ;;
    tools) echo 3 ;;  # beside store: everything below the front end
    *) echo -1 ;;
  esac
}

failed=0
for folder in platform model pkgfile store frontend tools; do
  own=$(rank "$folder")
  for file in "$folder"/*.h "$folder"/*.cc; do
    [ -e "$file" ] || continue
    case $file in *_test.cc) continue ;; esac
    while IFS= read -r line; do
      included=${line#*\"}
      included=${included%%\"*}
      layer=${included%%/*}
      other=$(rank "$layer")
      [ "$other" -ge 0 ] || continue
      if [ "$other" -gt "$own" ] || { [ "$folder" != tools ] && [ "$layer" = tools ]; }; then
        echo "$file includes $included: $layer is above $folder" >&2
        failed=1
      fi
    done < <(grep -E '^#include "[a-z]+/' "$file" || true)
  done
done
if [ "$failed" -ne 0 ]; then
  echo "check_layers: includes go up the layers" >&2
  exit 1
fi
echo "check_layers: every include stays in its layer or goes down"
