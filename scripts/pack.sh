#!/usr/bin/env bash
# Packs an existing build folder into the Debian package and prints its path:
# pack.sh BUILD_DIR. (package.sh builds first; the package test packs the
# build it tests.)
set -euo pipefail
build=$(cd "$1" && pwd)
out="$build/package"
rm -f "$out"/*.deb
# The package's files belong to root whoever packs it; a umask of 022 keeps
# the folders CPack makes at 0755.
umask 022
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
ls "$out"/*.deb
