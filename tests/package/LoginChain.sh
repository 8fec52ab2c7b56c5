#!/usr/bin/env bash
# LoginChain.sh WORK: a login with the package installed, brought up the way
# a desktop brings it up, and nothing clicked. Run as root; WORK is a folder
# of the caller's (0755).
#
# A user the test creates gets its own systemd user manager: a runtime
# folder, a cgroup delegated to it (what logind does at login), the session
# bus of dbus-user-session. Its set-up, done as that user beforehand:
# kavori-irc.ini naming a local ngircd, `zeva-host --enable notify`,
# `systemctl --user enable zeva-host kavori-irc`, `tolvane --autostart on`,
# and a relay choice kept in tolvane.ini. Then the login: the manager starts
# (default.target pulls the units in), an X server comes up, the session
# imports DISPLAY and starts a target that wants xdg-desktop-autostart.target
# as desktops do, which starts tolvane from its autostart entry. Once a line
# in the channel has reached the notify script, a private message and a
# highlight from another IRC user must become Notify calls on the user's bus
# (dunst, activated through the bus, answers them). Last, the manager is
# told to exit and no process of the user may be left.
set -euo pipefail
work=$1
user=tolvane-login
nick=tvchain

skip() { echo "skipped: $*"; exit 77; }
[ -x /lib/systemd/systemd ] || skip "no systemd (the user manager)"
[ -e /usr/lib/systemd/user/dbus.socket ] || skip "no dbus-user-session (the user's session bus)"
for p in ngircd Xvfb dbus-monitor dunst useradd setpriv unshare ss; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || skip "$p is not installed (scripts/deps.sh installs it)"
done

# systemd's tools refuse to manage anything inside a chroot (the fresh-root
# check runs the suite in one).
# Like systemd, count it as none where PID 1's root cannot be looked at.
if first=$(stat -Lc %d:%i /proc/1/root/. 2>/dev/null) && [ "$first" != "$(stat -Lc %d:%i /.)" ]; then
  skip "in a chroot, systemd refuses to run a user manager"
fi

# The cgroup the manager is started in, as logind would delegate it: on the
# unified hierarchy, and on systemd's named one where the machine runs both.
cgroups=()
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
  cgroups=("/sys/fs/cgroup/tolvane-login.$$")
elif [ -d /sys/fs/cgroup/unified ] && [ "$(stat -fc %T /sys/fs/cgroup/unified)" = cgroup2fs ]; then
  cgroups=("/sys/fs/cgroup/unified/tolvane-login.$$")
  [ -d /sys/fs/cgroup/systemd ] && cgroups+=("/sys/fs/cgroup/systemd/tolvane-login.$$")
else
  skip "no cgroup2 hierarchy to delegate to a user manager"
fi

home="$work/login"
run="$work/login-run"
made_run_systemd=
pids=()
cleanup() {
  status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -KILL -u "$user" 2>/dev/null || true
  sleep 0.2
  for g in "${cgroups[@]}"; do
    [ -d "$g" ] && find "$g" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  userdel "$user" 2>/dev/null || true
  [ -z "$made_run_systemd" ] || rmdir /run/systemd/system /run/systemd 2>/dev/null || true
  exit $status
}
trap cleanup EXIT

if id "$user" >/dev/null 2>&1; then
  pkill -KILL -u "$user" 2>/dev/null || true
  userdel "$user"
fi
useradd --no-create-home --home-dir "$home" --shell /bin/sh --user-group "$user"
uid=$(id -u "$user")
mkdir -m 700 "$home" "$run"
chown "$user:$user" "$home" "$run"
for g in "${cgroups[@]}"; do
  mkdir "$g"
  chown -R "$user:$user" "$g"
done

# Nothing of root's environment reaches the user: what the user's programs
# see comes from the manager and the session, as at a real login.
gid=$(id -g "$user")
to_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups
  env -i HOME="$home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$run"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" PATH=/usr/bin:/bin LANG=C.UTF-8)
as_user() { "${to_user[@]}" "$@"; }
# For `as_user_exec PROGRAM &`: $! is then the program's own pid.
as_user_exec() { exec "${to_user[@]}" "$@"; }
# systemctl and journalctl, too, talk to a manager only where the system
# looks booted with systemd: they run in the manager's mount namespace.
in_session() { nsenter --target "$manager" --mount -- "${to_user[@]}" "$@"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_for() { # wait_for SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  local end=$(( $(date +%s) + seconds ))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || { echo "FAIL: $what (within $seconds s)"; return 1; }
    sleep 0.1
  done
}

# An IRC server of the test's own, as the user, on a free port of 127.0.0.1.
port=
for attempt in 1 2 3 4 5; do
  p=$(( 20000 + RANDOM % 30000 ))
  [ -z "$(ss -Htln "sport = :$p")" ] || continue
  cat > "$work/ngircd.conf" <<EOF
[Global]
Name = irc.test
Info = Tolvane login test
Listen = 127.0.0.1
Ports = $p
MotdPhrase = test
PidFile = $home/ngircd.pid
[Limits]
MaxConnectionsIP = 0
MaxPenaltyTime = 0
[Options]
PAM = no
Ident = no
DNS = no
EOF
  chmod 644 "$work/ngircd.conf"
  as_user_exec /usr/sbin/ngircd --nodaemon --passive --config "$work/ngircd.conf" >"$work/ngircd.log" 2>&1 &
  ngircd=$!
  pids+=("$ngircd")
  if wait_for 10 "ngircd listening on $p" sh -c "[ -n \"\$(ss -Htln 'sport = :$p')\" ]"; then
    port=$p
    break
  fi
  kill "$ngircd" 2>/dev/null || true
done
[ -n "$port" ] || { echo "FAIL: no port for ngircd"; cat "$work/ngircd.log"; exit 1; }

# The user's set-up, done once, as README's quick start says.
as_user sh -c "mkdir -p ~/.config/tolvane && chmod 700 ~/.config ~/.config/tolvane
  printf '[test]\nhost = 127.0.0.1\nport = $port\ntls = false\nnick = $nick\nchannels = #chain\n' > ~/.config/tolvane/kavori-irc.ini
  chmod 600 ~/.config/tolvane/kavori-irc.ini
  printf '[ZEVA]\nPROTOCOL=2\nTARGET=ALL\nSCRIPT=\n' > ~/.config/tolvane/tolvane.ini"
as_user zeva-host --enable notify >"$work/enable.log" 2>&1 || { echo "FAIL: zeva-host --enable notify"; cat "$work/enable.log"; exit 1; }
as_user tolvane --autostart on >"$work/autostart.log" 2>&1 || { echo "FAIL: tolvane --autostart on"; cat "$work/autostart.log"; exit 1; }
# What a desktop's session does at login: a target that binds the graphical
# session and wants the XDG autostart entries started.
as_user sh -c 'mkdir -p ~/.config/systemd/user && cat > ~/.config/systemd/user/test-desktop.target' <<'EOF'
[Unit]
Description=The test's desktop session
BindsTo=graphical-session.target
Wants=xdg-desktop-autostart.target
EOF

# The manager, started as pam_systemd starts it, in its delegated cgroup.
# It runs only where the system looks booted with systemd; where it was not,
# a private mount namespace gives it the sign, the machine keeps none.
if [ ! -d /run/systemd ]; then
  mkdir /run/systemd
  made_run_systemd=1
fi
manager=
start_manager() { # start_manager LOG
  local procs=""
  for g in "${cgroups[@]}"; do procs="$procs echo \$\$ > $g/cgroup.procs;"; done
  unshare --mount --propagation private sh -c "
    if [ ! -d /run/systemd/system ]; then
      mount -t tmpfs -o mode=755 tmpfs /run/systemd && mkdir /run/systemd/system
    fi
    $procs
    exec setpriv --reuid=$uid --regid=$gid --init-groups \
      env -i HOME='$home' USER='$user' LOGNAME='$user' XDG_RUNTIME_DIR='$run' PATH=/usr/bin:/bin LANG=C.UTF-8 \
      /lib/systemd/systemd --user" >"$1" 2>&1 &
  manager=$!
  pids+=("$manager")
  # The first answer once the manager has started all it starts at login;
  # a socket left by the last manager refuses until the new one listens.
  local state= end=$(( $(date +%s) + 30 ))
  until [ "$state" = running ] || [ "$state" = degraded ]; do
    [ "$(date +%s)" -lt "$end" ] || break
    state=$(in_session systemctl --user is-system-running --wait 2>/dev/null) || true
    sleep 0.1
  done
  case $state in
    running | degraded) ;;
    *) echo "FAIL: the user manager is '$state' after its start"; cat "$1"; exit 1 ;;
  esac
}
stop_manager() {
  in_session systemctl --user exit
  local end=$(( $(date +%s) + 30 ))
  while kill -0 "$manager" 2>/dev/null; do
    [ "$(date +%s)" -lt "$end" ] || { echo "FAIL: the user manager did not exit"; exit 1; }
    sleep 0.1
  done
}

# Enabling needs a running manager: a first, short login.
start_manager "$work/manager1.log"
in_session systemctl --user enable zeva-host kavori-irc >"$work/enable-units.log" 2>&1 ||
  { echo "FAIL: systemctl --user enable"; cat "$work/enable-units.log"; exit 1; }
stop_manager
echo "ok: zeva-host and kavori-irc enabled as user units"

# The login.
login_ms=$(now_ms)
start_manager "$work/manager2.log"
as_user_exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=("$!")
wait_for 20 "Xvfb started" test -s "$work/display" || { cat "$work/xvfb.log"; exit 1; }
display=":$(head -n1 "$work/display")"
as_user_exec dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/notify.log" 2>&1 &
pids+=("$!")
in_session env DISPLAY="$display" systemctl --user import-environment DISPLAY
in_session systemctl --user start test-desktop.target
autostart=app-tolvane@autostart.service
unit_active() { [ "$(in_session systemctl --user is-active "$1")" = active ]; }
for unit in zeva-host.service kavori-irc.service "$autostart"; do
  wait_for 30 "$unit active" unit_active "$unit" || {
    in_session systemctl --user status --no-pager "$unit" || true
    in_session journalctl --user --no-pager 2>/dev/null | tail -30 || true
    exit 1
  }
done
echo "ok: at login zeva-host, kavori-irc and tolvane (from its autostart entry) run ($(( $(now_ms) - login_ms )) ms)"

# Another IRC user, on bash's own TCP: joins the channel and waits for the
# user's client there.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'NICK tester\r\nUSER tester 0 * :tester\r\n' >&3
irc_wait() { # irc_wait SECONDS REGEX: reads lines until one matches
  local end=$(( $(date +%s) + $1 )) line
  while [ "$(date +%s)" -lt "$end" ]; do
    if IFS= read -r -t 1 line <&3; then
      line=${line%$'\r'}
      case $line in PING*) printf 'PONG %s\r\n' "${line#PING }" >&3 ;; esac
      [[ $line =~ $2 ]] && return 0
    fi
  done
  return 1
}
irc_wait 20 '^:[^ ]+ 001 ' || { echo "FAIL: the test's IRC user was not welcomed"; exit 1; }
printf 'JOIN #chain\r\n' >&3
irc_wait 5 ' 366 ' || { echo "FAIL: the test's IRC user did not join #chain"; exit 1; }
printf 'NAMES #chain\r\n' >&3
if ! irc_wait 2 " 353 .*[@+ :]$nick( |\$)"; then
  irc_wait 60 "^:$nick![^ ]+ JOIN :?#chain" || { echo "FAIL: kavori-irc never joined #chain"; exit 1; }
fi

# The chain is up once an ordinary line of the channel reaches the notify
# script: Tolvane has attached to kavori-irc and connected its kept relay.
delivered() {
  as_user zeva-host --status 2>/dev/null | awk -v c=KTW2-NOTIFY '$2 == c && $6 > 0 { found = 1 } END { exit !found }'
}
end=$(( $(date +%s) + 60 ))
n=0
until delivered; do
  [ "$(date +%s)" -lt "$end" ] || {
    echo "FAIL: no line reached the notify script"; as_user zeva-host --status || true
    in_session journalctl --user --no-pager 2>/dev/null | tail -30 || true; exit 1
  }
  n=$((n + 1))
  printf 'PRIVMSG #chain :line %d\r\n' "$n" >&3
  sleep 0.5
done
echo "ok: the chain is up $(( $(now_ms) - login_ms )) ms after the login; nothing was clicked"

notified_at() { # notified_at TEXT: the time of the Notify call that carries TEXT
  awk -v text="$1" '/^method call time=/ { split($3, t, "="); when = t[2] } index($0, text) { print when; exit }' \
    "$work/notify.log"
}
for line in "PRIVMSG $nick :a private word from the login test" "PRIVMSG #chain :$nick: a highlight from the login test"; do
  text=${line#*:}
  sent=$(date +%s.%N)
  printf '%s\r\n' "$line" >&3
  wait_for 15 "a notification for \"$text\"" sh -c "[ -n \"\$(awk -v text='$text' 'index(\$0, text)' '$work/notify.log')\" ]" ||
    { cat "$work/notify.log"; as_user zeva-host --status || true; exit 1; }
  at=$(notified_at "$text")
  echo "ok: \"$text\" became a notification $(awk -v a="$at" -v s="$sent" 'BEGIN { printf "%.1f", (a - s) * 1000 }') ms after the IRC line"
done
echo "zeva-host --status:"
as_user zeva-host --status | sed 's/^/  /'
exec 3>&-

# The logout: the manager ends everything it started.
stop_manager
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
sleep 0.5
if left=$(pgrep -u "$user" -a); then
  echo "FAIL: left running after the manager exited:"
  echo "$left"
  exit 1
fi
echo "ok: the manager exited and left nothing of $user running"
