#!/usr/bin/env bash
# Shows that the README's test command passes on a machine that has never
# seen the project: runs ./scripts/test.sh, as root, in a fresh copy of a
# minimal Debian root, on a clone of the committed HEAD of this checkout.
#
#   sudo scripts/fresh-check.sh [RELEASE]
#
# RELEASE: bookworm (Debian 12, the default) or trixie (Debian 13).
# The minimal root is made once with debootstrap, from the Debian mirror this
# machine's apt uses (its suites renamed for RELEASE), and kept in
# $TOLVANE_FRESH_CACHE (default /var/cache/tolvane-fresh) as RELEASE-root; each run copies it, so every run
# starts clean. Inside: chroot with /proc, /sys, /dev, /dev/pts, /dev/shm and a
# tmpfs /tmp; no session bus, no DISPLAY. Only the compiler cache (ccache) is
# shared with this machine. (chroot, not systemd-nspawn: nspawn is not in a
# base Debian and, without a system bus, runs only with --register=no
# --keep-unit.) Prints the command's result and time, and exits
# with its status. TOLVANE_FRESH_KEEP=1 keeps the run's copy afterwards;
# TOLVANE_FRESH_NETNS=1 runs the command in a network namespace of its own
# once the packages are in, so two checks (or a check and a test run) can
# run side by side.
# Not part of scripts/test.sh or .ci/run.
set -euo pipefail

fail() { echo "fresh-check: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, mounts, chroot): run it with sudo"
command -v git >/dev/null || fail "needs git on this machine"

src=$(cd "$(dirname "$0")/.." && pwd)
git -C "$src" rev-parse --verify -q HEAD >/dev/null || fail "$src has no committed HEAD"
head=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: note: uncommitted changes in $src are not checked (HEAD only)" >&2
fi

suite=${1:-bookworm}
case "$suite" in
  bookworm|trixie) ;;
  *) fail "unknown release '$suite': give bookworm (Debian 12) or trixie (Debian 13)" ;;
esac
cache=${TOLVANE_FRESH_CACHE:-/var/cache/tolvane-fresh}
pristine="$cache/$suite-root"
t_start=$(date +%s)
made_root=0

# The Debian mirror this machine uses: "URI SUITE" pairs of its Debian
# suites (RELEASE, RELEASE-updates, RELEASE-security) from the one-line and
# deb822 files. A machine of one release names that release's suites; they
# are renamed for the release asked for, on the same mirror.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           print $i, $(i + 1)
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && enabled != "no")
             for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
           types = ""; enabled = ""; nu = 0; ns = 0
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/:$/, "", key) }
         key == "types"   { $1 = ""; types = $0 }
         key == "enabled" { enabled = tolower($2) }
         key == "uris"    { for (k = 2; k <= NF; k++) uris[++nu] = $k }
         key == "suites"  { for (k = 2; k <= NF; k++) suites[++ns] = $k }
         END { flush() }' "$f"
  done
}

# Debian's release names as the machine's sources may give them.
releases='^(buster|bullseye|bookworm|trixie|forky)(-updates|-security)?$'
sources=$(apt_sources | awk -v r="$releases" -v s="$suite" '$2 ~ r { sub(/^[a-z]+/, s, $2); print $1, $2 }' | sort -u)
mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || fail "no Debian release among the suites of /etc/apt/sources.list or /etc/apt/sources.list.d/*.{list,sources}: cannot tell which mirror to use"

make_root() {
  if ! command -v debootstrap >/dev/null; then
    echo "== installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
      || fail "could not install debootstrap"
  fi
  local tmp="$pristine.partial"
  rm -rf --one-file-system "$tmp"
  mkdir -p "$cache"
  echo "== making the minimal $suite root from $mirror (once; kept in $pristine)"
  debootstrap --variant=minbase "$suite" "$tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 \
    || { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
  # The same sources as this machine (main, updates, security), nothing else.
  rm -f "$tmp/etc/apt/sources.list"
  awk 'BEGIN { n = 0 }
       { if (n++) print ""
         print "Types: deb"; print "URIs: " $1; print "Suites: " $2; print "Components: main"
         print "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" }' \
    <<<"$sources" >"$tmp/etc/apt/sources.list.d/debian.sources"
  [ -f "$tmp/usr/share/keyrings/debian-archive-keyring.gpg" ] || fail "the new root has no debian-archive-keyring"
  rm -rf "$tmp/var/cache/apt/archives/"*.deb "$tmp/var/lib/apt/lists/"* 2>/dev/null || true
  date -u +%FT%TZ >"$tmp/.tolvane-fresh-made"
  mv "$tmp" "$pristine"
  made_root=1
}

if [ ! -f "$pristine/.tolvane-fresh-made" ]; then
  make_root
fi
t_root=$(date +%s)

mkdir -p "$cache/runs"
run=$(mktemp -d "$cache/runs/run.XXXXXX")
chroot_dir="$run/root"
ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
[ -n "$ccache_dir" ] || ccache_dir="$HOME/.cache/ccache"

# shellcheck disable=SC2317  # used by cleanup
mounted() { awk -v p="$1" '$5 == p || index($5, p "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; }

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$? pid root
  set +e
  # Processes the run left behind (daemons, servers) keep the mounts busy.
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
    if [ "$root" = "$chroot_dir" ]; then kill -KILL "$pid" 2>/dev/null; fi
  done
  sleep 0.5
  # Deepest first: the copy itself is no mount point, only what is under it.
  local m
  awk -v p="$chroot_dir" 'index($5, p "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m" || echo "fresh-check: could not unmount $m" >&2
    done
  if mounted "$chroot_dir"; then
    echo "fresh-check: mounts left under $chroot_dir; not removing $run" >&2
  elif [ "${TOLVANE_FRESH_KEEP:-0}" = 1 ]; then
    echo "fresh-check: kept $run"
  else
    rm -rf --one-file-system "$run"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== copying the pristine root to $chroot_dir"
cp -a "$pristine" "$chroot_dir"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true

echo "== cloning $head"
git clone -q --no-hardlinks "$src" "$chroot_dir/root/tolvane"
git -C "$chroot_dir/root/tolvane" checkout -q --detach "$head"

mount -t proc proc "$chroot_dir/proc"
mount --bind /sys "$chroot_dir/sys"
mount -o remount,bind,ro "$chroot_dir/sys"
mount --bind /dev "$chroot_dir/dev"
mount --bind /dev/pts "$chroot_dir/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$chroot_dir/dev/shm"
mount -t tmpfs -o mode=1777 tmp "$chroot_dir/tmp"
mkdir -p "$ccache_dir" "$chroot_dir$ccache_dir"
mount --bind "$ccache_dir" "$chroot_dir$ccache_dir"

in_root() {
  chroot "$chroot_dir" /usr/bin/env -i \
    HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CCACHE_DIR="$ccache_dir" \
    /bin/bash -c "cd /root/tolvane && $1"
}

echo "== ./scripts/test.sh inside the fresh root (root, no session bus, no DISPLAY)"
t_cmd=$(date +%s)
set +e
if [ "${TOLVANE_FRESH_NETNS:-0}" = 1 ]; then
  # Beside another check or test run: the packages come over the network
  # first, then the command runs in a network namespace of its own (its
  # fixed ports, 21923 above all, clash with nobody), with an address
  # besides the loopback, as a machine has (programs that ask
  # getaddrinfo for addresses of configured families need one).
  in_root ./scripts/deps.sh &&
    unshare -n /bin/sh -c 'ip link set lo up && ip address add 192.0.2.1/32 dev lo && exec "$@"' sh \
      chroot "$chroot_dir" /usr/bin/env -i \
      HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CCACHE_DIR="$ccache_dir" \
      /bin/bash -c 'cd /root/tolvane && ./scripts/test.sh'
else
  in_root ./scripts/test.sh
fi
status=$?
set -e
t_end=$(date +%s)

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
if [ "$status" -eq 0 ]; then result="PASSED"; else result="FAILED (exit status $status)"; fi
echo "== fresh-check: ./scripts/test.sh $result in $(elapsed $((t_end - t_cmd))) (HEAD $head)"
if [ "$made_root" = 1 ]; then
  echo "== fresh-check: with making the root ($(elapsed $((t_root - t_start)))): $(elapsed $((t_end - t_start))) in all"
fi
exit "$status"
