#!/usr/bin/env bash
# Builds the Debian package in one step: package.sh [BUILD_DIR]
# Installs missing Debian packages (deps.sh), builds BUILD_DIR (default
# build-package, RelWithDebInfo, without tests and benchmarks) and packs it
# with CPack; prints the path of the .deb. Then: sudo apt install ./that.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-package}
"$root/scripts/deps.sh" >/dev/null
# Debian's build flags, hardening included (fortified functions, stack
# protector, read-only relocations bound at start), as a Debian build of the
# package would use them.
eval "$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=OFF -DTOLVANE_TESTS=OFF \
  -DTOLVANE_BENCH=OFF "-DCMAKE_C_FLAGS=$CFLAGS $CPPFLAGS" "-DCMAKE_CXX_FLAGS=$CXXFLAGS $CPPFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS"
"$root/scripts/pack.sh" "$root/$dir"
