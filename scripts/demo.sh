#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with its stand-ins:
# kavori-sim playing demo/scenario.tsv, vaziv-sim with three scripts, and
# tolvane from the build folder with the demo member.txt beside it.
# With a display you use the wall (connect the relay with "ZEVA接続"); the
# demo ends when you close Tolvane. Without one, everything runs under Xvfb
# with a tray, a screenshot is taken and its path printed, and all stops.
# With --irc the same runs on a live local IRC network instead: ngircd on a
# free port of 127.0.0.1 with a configuration of its own, kavori-irc in
# place of kavori-sim, and a few scripted chatters who talk, join and leave
# (one of them a member, who gets opped).
set -euo pipefail
irc=0
case "${1:-}" in
  --irc) irc=1 ;;
  "") ;;
  *) echo "usage: $0 [--irc]" >&2; exit 2 ;;
esac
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
app=$bin
if [ "$irc" -eq 0 ]; then
  "$bin/kavori-sim" --scenario "$root/demo/scenario.tsv" >"$logs/kavori-sim.out" 2>&1 &
  pids+=("$!")
  wait_ready "$logs/kavori-sim.out"
  [ -e "$bin/member.txt" ] || cp "$root/demo/member.txt" "$bin/member.txt"
else
  # A port nobody listens on, never the system's 6667.
  port=""
  for _ in $(seq 50); do
    p=$(shuf -i 20000-60000 -n 1)
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
  done
  [ -n "$port" ] || { echo "no free port found"; exit 1; }
  cat >"$logs/ngircd.conf" <<EOF2
[Global]
Name = irc.demo
Info = Tolvane demo network
Listen = 127.0.0.1
Ports = $port
MotdPhrase = Tolvane demo
PidFile = $logs/ngircd.pid
[Limits]
MaxConnectionsIP = 0
MaxPenaltyTime = 0
MaxNickLength = 30
[Options]
PAM = no
Ident = no
DNS = no
EOF2
  /usr/sbin/ngircd --nodaemon --passive --config "$logs/ngircd.conf" >"$logs/ngircd.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  echo "ngircd listens on 127.0.0.1 port $port (join #tolvane with any IRC client)"
  cat >"$logs/kavori-irc.ini" <<EOF2
[demo]
host = 127.0.0.1
port = $port
nick = kavori
channels = #tolvane
EOF2
  "$bin/kavori-irc" --config "$logs/kavori-irc.ini" >"$logs/kavori-irc.out" 2>&1 &
  pids+=("$!")
  wait_ready "$logs/kavori-irc.out"
  # Tolvane runs from a folder of its own, so its member.txt names the chatter.
  app=$logs/app
  mkdir -p "$app"
  cp "$bin/tolvane" "$bin/libpellum.so" "$app/"
  printf 'mika,~mika@127.0.0.1,#tolvane\r\n' >"$app/member.txt"

  # chatter NICK LINE... : a raw IRC client that says each line in turn;
  # "+N" waits N seconds, every other line goes to the server as it stands.
  chatter() {
    local nick=$1; shift
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    cat <&3 >/dev/null &
    local reader=$!
    printf 'NICK %s\r\nUSER %s 0 * :%s\r\n' "$nick" "$nick" "$nick" >&3
    for line in "$@"; do
      case "$line" in
        +*) sleep "${line#+}" ;;
        *) printf '%s\r\n' "$line" >&3 ;;
      esac
    done
    printf 'QUIT :bye\r\n' >&3
    sleep 1
    kill "$reader" 2>/dev/null || true
  }
  (sleep 4; chatter aoi +1 "JOIN #tolvane" +1 "PRIVMSG #tolvane :hello, is the wall up?" +3 \
    "PRIVMSG #tolvane :$(printf '\001')ACTION waves$(printf '\001')" +4 "TOPIC #tolvane :a live demo" +6 \
    "PART #tolvane :lunch") &
  pids+=("$!")
  (sleep 6; chatter mika +1 "JOIN #tolvane" +2 "PRIVMSG #tolvane :mika here, a member" +5 \
    "PRIVMSG #tolvane :こんにちは" +6) &
  pids+=("$!")
  (sleep 9; chatter ren +1 "JOIN #tolvane" +1 "NICK ren_away" +2 "PRIVMSG #tolvane :brb" +3) &
  pids+=("$!")
fi

if [ "$headless" -eq 0 ]; then
  echo "Tolvane runs; close its window to end the demo."
  "$app/tolvane"
  exit 0
fi

"$app/tolvane" &
tolvane=$!
pids+=("$tolvane")
sleep 12
mkdir -p "$root/shots"
shot="$root/shots/demo.png"
import -window root "$shot"
echo "Screenshot: $shot"
