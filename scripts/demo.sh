#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with its stand-ins.
# Without a display everything runs under Xvfb and a screenshot is taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=$root/build/bin
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  eval "$(dbus-launch --sh-syntax 2>/dev/null || true)"
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -n 2 | tr '\n' ' ')
    export DBUS_SESSION_BUS_ADDRESS=${addr%% *}
    pids+=("${addr##* }")
  fi
  echo "Started a private session bus: $DBUS_SESSION_BUS_ADDRESS"
fi
for sim in vaziv-sim kavori-sim tolvane; do
  if [ -x "$bin/$sim" ]; then echo "found $sim"; else echo "$sim is not built yet; skipping it"; fi
done
