#!/usr/bin/env bash
# Session.sh DIR [JOIN]: as the calling user, an X server (Xvfb) and a
# private session bus, kavori-sim (from PATH) with the server "net"
# and channel "#a", and the installed tolvane. With JOIN ("nick user@host
# #a"), raises that JOIN once Tolvane has switched the IRC events on and
# waits for Tolvane's "/MODE #a +o nick". Then ends Tolvane with SIGTERM (it
# saves its settings) and checks it ended with status 0.
set -euo pipefail
dir=$1 join=${2:-}
mkdir -p "$dir"
deadline() { echo $(( $(date +%s) + $1 )); }

# Its output goes to a file: a child left holding the test's output would
# keep CTest waiting.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
end=$(deadline 20)
until [ -s "$dir/display" ]; do
  [ "$(date +%s)" -lt "$end" ] || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$dir/display")"

dbus-run-session -- bash -c '
set -euo pipefail
dir=$1 join=$2
call() { dbus-send --session --print-reply --dest=KAVORI.Application /control "KAVORI.Control.$1" "${@:2}"; }
deadline() { echo $(( $(date +%s) + $1 )); }
kavori-sim >"$dir/sim.out" 2>&1 </dev/null &
sim=$!
trap "kill $sim 2>/dev/null || true" EXIT
end=$(deadline 20)
until grep -q "^ready" "$dir/sim.out"; do
  [ "$(date +%s)" -lt "$end" ] || { echo "kavori-sim not ready"; cat "$dir/sim.out"; exit 1; }
  sleep 0.1
done
call AddServer string:net string:me >/dev/null
call AddChannel string:net string:#a >/dev/null

tolvane >"$dir/tolvane.out" 2>"$dir/tolvane.err" </dev/null &
tolvane=$!
# Tolvane has attached once it switched the IRC events on: a raised event
# then answers true.
end=$(deadline 30)
if [ -n "$join" ]; then
  until call RaiseIRCEvent string:net int32:5 "string:$join" | grep -q "boolean true"; do
    [ "$(date +%s)" -lt "$end" ] || { echo "Tolvane never switched the IRC events on"; cat "$dir/tolvane.err"; exit 1; }
    sleep 0.2
  done
  nick=${join%% *}
  until call CallLog | grep -qF "/MODE #a +o $nick"; do
    [ "$(date +%s)" -lt "$end" ] || { echo "no /MODE +o $nick"; call CallLog; cat "$dir/tolvane.err"; exit 1; }
    sleep 0.2
  done
else
  until call EventSwitches | grep -c "boolean true" | grep -qx 6; do
    [ "$(date +%s)" -lt "$end" ] || { echo "Tolvane never attached"; cat "$dir/tolvane.err"; exit 1; }
    sleep 0.2
  done
fi
kill -TERM $tolvane
status=0
wait $tolvane || status=$?
cat "$dir/tolvane.err" >&2
[ $status -eq 0 ] || { echo "tolvane ended with status $status"; exit 1; }
' session "$dir" "$join"
