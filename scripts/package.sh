#!/usr/bin/env bash
# Builds the Debian package in one step: package.sh [BUILD_DIR]
# Installs missing Debian packages (deps.sh), builds BUILD_DIR (default
# build-package, RelWithDebInfo, without tests and benchmarks) and packs it
# with CPack; prints the path of the .deb. Then: sudo apt install ./that.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-package}
"$root/scripts/deps.sh" >/dev/null
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=OFF -DTOLVANE_TESTS=OFF \
  -DTOLVANE_BENCH=OFF
"$root/scripts/pack.sh" "$root/$dir"
