#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with its stand-ins:
# kavori-sim playing demo/scenario.tsv, vaziv-sim with three scripts, and
# tolvane from the build folder with the demo member.txt beside it.
# With a display you use the wall (connect the relay with "ZEVA接続"); the
# demo ends when you close Tolvane. Without one, everything runs under Xvfb
# with a tray, a screenshot is taken and its path printed, and all stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=$root/build/bin

pids=()
cleanup() {
  # Last started first: the program before the stand-ins, the display last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    sleep 0.2
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  exec {xfd}< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r -u "$xfd" pidline; pids+=("${pidline#pid }")
  read -r -u "$xfd" num
  export DISPLAY=":$num"
  echo "No display: running under Xvfb on $DISPLAY"
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
  pids+=("$!")
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
  pids+=("$(echo "$out" | sed -n 2p)")
  echo "Started a private session bus"
fi

wait_ready() { # file
  for _ in $(seq 100); do grep -q '^ready' "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "$(basename "$1" .out) did not start:"; cat "$1"; return 1
}
logs=$(mktemp -d)
"$bin/vaziv-sim" "1A2B,RMX-KTSAMPLE" "3C4D,PE-LUNO-001" "5E6F,MEMO-DEMO" >"$logs/vaziv-sim.out" 2>&1 &
pids+=("$!")
wait_ready "$logs/vaziv-sim.out" || echo "Going on without VAziv: the relay cannot be connected."
"$bin/kavori-sim" --scenario "$root/demo/scenario.tsv" >"$logs/kavori-sim.out" 2>&1 &
pids+=("$!")
wait_ready "$logs/kavori-sim.out"

[ -e "$bin/member.txt" ] || cp "$root/demo/member.txt" "$bin/member.txt"

if [ "$headless" -eq 0 ]; then
  echo "Tolvane runs; close its window to end the demo."
  "$bin/tolvane"
  exit 0
fi

"$bin/tolvane" &
tolvane=$!
pids+=("$tolvane")
sleep 12
mkdir -p "$root/shots"
shot="$root/shots/demo.png"
import -window root "$shot"
echo "Screenshot: $shot"
