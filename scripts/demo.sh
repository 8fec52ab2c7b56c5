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
# (one of them a member, who gets opped), and zeva-host in place of
# vaziv-sim, running zeva-notify, with a notification daemon (dunst) when
# the desktop has none: the relay is connected for you, and a private
# message and a highlight show as desktop notifications.
# With --weechat the live network is reached through the user's IRC proxy:
# weechat-headless is on ngircd as "mine" and serves its relay (protocol irc)
# on a free port with a password; kavori-irc logs into that relay, so lines
# typed in WeeChat (through its FIFO) are the user's own lines on the wall.
set -euo pipefail
irc=0
weechat=0
case "${1:-}" in
  --irc) irc=1 ;;
  --weechat) irc=1; weechat=1 ;;
  "") ;;
  *) echo "usage: $0 [--irc | --weechat]" >&2; exit 2 ;;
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
if [ "$irc" -eq 0 ]; then
  "$bin/vaziv-sim" "1A2B,RMX-KTSAMPLE" "3C4D,PE-LUNO-001" "5E6F,MEMO-DEMO" >"$logs/vaziv-sim.out" 2>&1 &
  pids+=("$!")
  wait_ready "$logs/vaziv-sim.out" || echo "Going on without VAziv: the relay cannot be connected."
else
  # The desktop's notification daemon, or dunst when there is none.
  if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true; then
    dunst >"$logs/dunst.out" 2>&1 &
    pids+=("$!")
    echo "Started dunst to show the notifications"
  fi
  # zeva-host with zeva-notify enabled, in a settings folder of the demo's.
  export XDG_CONFIG_HOME=$logs/config
  "$bin/zeva-host" --enable notify >/dev/null
  # Your nick: kavori-irc's own, or WeeChat's, which kavori-irc takes.
  usernick=kavori
  [ "$weechat" -eq 0 ] || usernick=mine
  printf 'nick = %s\nwords = wall\n' "$usernick" >"$XDG_CONFIG_HOME/tolvane/zeva-notify.ini"
  "$bin/zeva-host" >"$logs/zeva-host.out" 2>&1 &
  pids+=("$!")
  wait_ready "$logs/zeva-host.out" || echo "Going on without zeva-host: the relay cannot be connected."
fi
app=$bin
if [ "$irc" -eq 0 ]; then
  "$bin/kavori-sim" --scenario "$root/demo/scenario.tsv" >"$logs/kavori-sim.out" 2>&1 &
  pids+=("$!")
  wait_ready "$logs/kavori-sim.out"
  [ -e "$bin/member.txt" ] || cp "$root/demo/member.txt" "$bin/member.txt"
else
  # A port nobody listens on, never the system's 6667.
  free_port() {
    for _ in $(seq 50); do
      p=$(shuf -i 20000-60000 -n 1)
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
    done
    echo "no free port found" >&2; return 1
  }
  port=$(free_port)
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
  if [ "$weechat" -eq 0 ]; then
    cat >"$logs/kavori-irc.ini" <<EOF2
[demo]
host = 127.0.0.1
port = $port
nick = kavori
channels = #tolvane
EOF2
  else
    # WeeChat joins #tolvane first, so its nick holds +o for the auto-op.
    # Its anti-flood would hold typed lines back for seconds (WeeChat 3.x,
    # Debian 12, names two priorities, 4.x one delay: each skips the other's
    # names). ngircd speaks plain text, which WeeChat 4 no longer assumes.
    relay_port=$(free_port)
    relay_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    wdir=$logs/weechat
    mkdir -p "$wdir"
    weechat-headless --dir "$wdir" --plugins irc,relay,fifo --run-command "$(printf '%s;' \
      "/set irc.server_default.anti_flood_prio_high 0" \
      "/set irc.server_default.anti_flood_prio_low 0" \
      "/set irc.server_default.anti_flood 0" \
      "/set relay.network.bind_address \"127.0.0.1\"" \
      "/set relay.network.ipv6 off" \
      "/set relay.network.password \"$relay_password\"" \
      "/server add demo 127.0.0.1/$port -notls" \
      "/set irc.server.demo.nicks \"mine\"" \
      "/set irc.server.demo.autojoin \"#tolvane\"" \
      "/relay add irc.demo $relay_port" \
      "/connect demo")" >"$logs/weechat.out" 2>&1 &
    pids+=("$!")
    fifo=$wdir/weechat_fifo_$!
    for _ in $(seq 100); do
      [ -p "$fifo" ] && (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break
      sleep 0.1
    done
    [ -p "$fifo" ] || { echo "WeeChat did not start:"; cat "$logs/weechat.out"; exit 1; }
    echo "WeeChat (nick mine, on #tolvane) serves its IRC relay on 127.0.0.1 port $relay_port,"
    echo "  password $relay_password: connect any IRC client to it to see what kavori-irc sees."
    echo "Type a line as if in WeeChat:"
    echo "  echo 'irc.demo.#tolvane *hello from WeeChat' > $fifo"
    cat >"$logs/kavori-irc.ini" <<EOF2
[demo]
host = 127.0.0.1
port = $relay_port
password = $relay_password
nick = kavori
channels = #tolvane
EOF2
    chmod 600 "$logs/kavori-irc.ini"
  fi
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
  (sleep 4; chatter aoi +1 "JOIN #tolvane" +1 "PRIVMSG #tolvane :hello, is the wall up?" \
    "PRIVMSG $usernick :psst, a private word" +3 \
    "PRIVMSG #tolvane :$(printf '\001')ACTION waves$(printf '\001')" +4 "TOPIC #tolvane :a live demo" +6 \
    "PART #tolvane :lunch") &
  pids+=("$!")
  (sleep 6; chatter mika +1 "JOIN #tolvane" +2 "PRIVMSG #tolvane :mika here, a member" +5 \
    "PRIVMSG #tolvane :こんにちは" +6) &
  pids+=("$!")
  (sleep 9; chatter ren +1 "JOIN #tolvane" +1 "NICK ren_away" +1 "PRIVMSG #tolvane :$usernick, the wall looks good" \
    +2 "PRIVMSG #tolvane :brb" +3) &
  pids+=("$!")
  if [ "$weechat" -eq 1 ]; then
    # The user, typing in WeeChat.
    (sleep 5; echo 'irc.demo.#tolvane *typed in WeeChat, shown as my own line' >"$fifo"
     sleep 3; echo 'irc.demo.#tolvane *WeeChatからも日本語で' >"$fifo") &
    pids+=("$!")
  fi
fi

"$app/tolvane" &
tolvane=$!
pids+=("$tolvane")
if [ "$irc" -eq 1 ] && [ -n "${DISPLAY:-}" ]; then
  # Connect the relay as a person does: ZEVA接続, the dialog's button, the
  # message's OK.
  connect_relay() {
    local win dialog box
    for _ in $(seq 100); do
      win=$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | head -1) && [ -n "$win" ] && break
      sleep 0.1
    done
    sleep 2 # ZEVA接続 is enabled once the program has seen VAziv's marker
    xdotool windowfocus --sync "$win" key --delay 60 Tab Tab Tab space
    for _ in $(seq 100); do
      dialog=$(xdotool search --onlyvisible --name '^スクリプトへの接続$' 2>/dev/null | head -1) && [ -n "$dialog" ] && break
      sleep 0.1
    done
    xdotool windowfocus --sync "$dialog" key Return
    for _ in $(seq 50); do
      box=$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | grep -v "^$win\$" | head -1) && [ -n "$box" ] && break
      sleep 0.1
    done
    xdotool windowfocus --sync "$box" key Return
  }
  connect_relay >/dev/null 2>&1 && echo "The relay is connected to zeva-host's notify script" ||
    echo "Could not connect the relay; press ZEVA接続 yourself"
fi
if [ "$headless" -eq 0 ]; then
  echo "Tolvane runs; close its window to end the demo."
  wait "$tolvane" || true
  exit 0
fi
sleep 13
mkdir -p "$root/shots"
shot="$root/shots/demo.png"
import -window root "$shot"
echo "Screenshot: $shot"
