#!/usr/bin/env bash
# InstallTest.sh PACKAGE_DIR: installs the package on this machine with apt
# (as CI runs, as root), uses it as the user nobody, and purges it again, so
# the machine is left as it was. As nobody, with a home of its own:
# tolvane --version, kavori-irc --help, man -w, systemd-analyze verify on the
# user unit (no user manager here), and Tolvane under Xvfb beside kavori-sim
# from PATH on a private bus: the first run makes the user's
# config folder (0700) and saves tolvane.ini there; the second reads the
# user's member.txt there and has a member who joins opped.
#
# InstallTest.sh PACKAGE_DIR login-chain: installs and purges the same way,
# and in between runs LoginChain.sh (a user's login, from systemd's user
# manager to the first notification) instead of the checks above.
set -euo pipefail
deb=$(ls "$(cd "$1" && pwd)"/tolvane_*.deb)
mode=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"; exit 77
fi
if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "ok installed"; then
  echo "skipped: tolvane is installed on this machine already; the test would purge it"; exit 77
fi

work=$(mktemp -d /tmp/tolvane-package.XXXXXX)
chmod 755 "$work"
export DEBIAN_FRONTEND=noninteractive
cleanup() {
  status=$?
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 tolvane >/dev/null 2>&1 || true
  if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q "installed"; then
    echo "FAIL: tolvane is still installed after the purge"; status=1
  fi
  [ ! -e /usr/lib/tolvane ] || { echo "FAIL: /usr/lib/tolvane is left behind"; status=1; }
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

start=$(date +%s%N)
# No Recommends: they need not be there for the test, and the machine may
# have no network.
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
echo "installed in $(( ($(date +%s%N) - start) / 1000000 )) ms"

if [ "$mode" = login-chain ]; then
  status=0
  "$here/LoginChain.sh" "$work" || status=$?
  exit $status
fi

# The checkout may lie where nobody cannot reach (a clone in root's 0700
# home): nobody runs its own copy of the session script.
session="$work/Session.sh"
install -m 755 "$here/Session.sh" "$session"

home="$work/home"
mkdir -m 700 "$home" "$home/run"
chown nobody:nogroup "$home" "$home/run"
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" \
    PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
check() { # check WHAT COMMAND...: runs it, fails the test with its output
  what=$1; shift
  if ! out=$("$@" 2>&1); then echo "FAIL: $what"; echo "$out"; exit 1; fi
  echo "ok: $what"
}

check "tolvane --version" sh -c "$(declare -f as_nobody); home='$home'; as_nobody tolvane --version | grep '^tolvane [0-9]'"
check "kavori-irc --help" sh -c "$(declare -f as_nobody); home='$home'; as_nobody kavori-irc --help | grep '^Usage:'"
check "man -w kavori-irc" sh -c "$(declare -f as_nobody); home='$home'; as_nobody man -w kavori-irc | grep -x /usr/share/man/man1/kavori-irc.1.gz"
check "man -w 5 kavori-irc.ini" sh -c "$(declare -f as_nobody); home='$home'; as_nobody man -w 5 kavori-irc.ini | grep -x /usr/share/man/man5/kavori-irc.ini.5.gz"
check "systemd-analyze --user verify" sh -c "$(declare -f as_nobody); home='$home'
  out=\$(as_nobody systemd-analyze --user verify /usr/lib/systemd/user/kavori-irc.service 2>&1) || { echo \"\$out\"; exit 1; }
  ! echo \"\$out\" | grep kavori-irc.service"
check "tolvane --where names the config folder" sh -c "$(declare -f as_nobody); home='$home'
  as_nobody tolvane --where | grep -x 'tolvane.ini: $home/.config/tolvane/tolvane.ini'"

# First run: no settings yet; ending the program saves them.
as_nobody "$session" "$home/session1" "" || { echo "FAIL: first session"; exit 1; }
[ "$(stat -c '%a %U' "$home/.config/tolvane")" = "700 nobody" ] ||
  { echo "FAIL: config folder: $(stat -c '%a %U' "$home/.config/tolvane")"; exit 1; }
[ "$(stat -c '%a' "$home/.config")" = "700" ] || { echo "FAIL: ~/.config not made 0700"; exit 1; }
grep -q '^\[POS\]' "$home/.config/tolvane/tolvane.ini" || { echo "FAIL: no tolvane.ini saved"; exit 1; }
echo "ok: the first run saved $home/.config/tolvane/tolvane.ini (folder 0700)"

# Second run: the user's member.txt, in the config folder, opps bob.
as_nobody sh -c "printf 'bob,bob@h1.example.jp\n' > '$home/.config/tolvane/member.txt'"
as_nobody "$session" "$home/session2" "bob bob@h2.example.jp #a" || { echo "FAIL: second session"; exit 1; }
echo "ok: the member of the user's member.txt was opped"
