#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing, then unpacks InspIRCd for the IRC tests
# (scripts/fetch-inspircd.sh). Idempotent. Works on Debian 12 (bookworm) and
# 13 (trixie): no name below is one release's alone, and the libraries of
# InspIRCd are read from the release's own package. A package the release
# lacks is reported with what it was for, and the rest is installed.
set -euo pipefail

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=()
purpose=()
# need PURPOSE PACKAGE...
need() {
  local why=$1 p
  shift
  for p in "$@"; do
    packages+=("$p")
    purpose+=("$why")
  done
}

need "the build" build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev ccache
need "the tests and benchmarks" libgtest-dev googletest libgmock-dev libbenchmark-dev
need "the private session bus of the tests" dbus dbus-daemon dbus-bin
need "the X11 tests" xvfb xauth xdotool trayer x11-utils imagemagick openbox xfwm4 xfce4-panel xfconf
# Qt's plugin, two compositors (sway with waybar's tray, weston),
# screenshots, typing, and busctl to read the tray's menu.
need "the Wayland tests" qt6-wayland sway waybar weston grim wtype systemd
# The user manager's session bus, and ss to find a free port from a shell.
need "the login test" dbus-user-session iproute2
need "the window's Japanese texts" fonts-noto-cjk
need "the process tests" procps util-linux
need "the IRC tests (server, TLS, proxies)" ngircd openssl weechat-headless weechat-plugins znc
need "the format check of the sources" clang-format
# Debian's default clang, its runtime libraries (libFuzzer among them) and
# llvm-symbolizer for the stacks of what they find.
need "the fuzz targets (scripts/fuzz.sh)" clang libclang-rt-dev llvm
# dpkg-shlibdeps, man pages from --help, the icon's sizes, Debian's linters.
need "the Debian package and its checks" dpkg-dev help2man librsvg2-bin lintian desktop-file-utils appstream man-db groff
need "the notification test and the demo" dunst

candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2; exit }'; }
has_candidate() { local c; c=$(candidate "$1"); [ -n "$c" ] && [ "$c" != "(none)" ]; }
# The package that provides a virtual one (Debian 13's libre2-11 provides
# libre2-11-absl20240722, the name InspIRCd depends on), or nothing.
provider() { apt-cache showpkg "$1" 2>/dev/null | awk '/^Reverse Provides:/ { on = 1; next } on && NF { print $1; exit }'; }

# A clean machine may have no package lists yet.
if ! has_candidate cmake; then
  $sudo apt-get update -qq
fi

# The shared libraries of InspIRCd and its modules, as this release's
# package declares them (their names change from one release to the next:
# libldap-2.5-0 and libre2-9 on Debian 12, libldap2 and libre2-11-* on 13).
# The server itself cannot be installed beside ngircd (one ircd at a time),
# its libraries can.
inspircd_libraries() {
  apt-cache show --no-all-versions inspircd 2>/dev/null |
    awk -F': ' '$1 == "Depends" { print $2; exit }' | tr ',' '\n' |
    awk '{ sub(/^[ \t]+/, ""); split($0, alt, / *\| */); split(alt[1], w, /[ :(]/)
           if (w[1] ~ /^lib/ && w[1] !~ /-perl$/) print w[1] }'
}
mapfile -t ircd_libs < <(inspircd_libraries)
need "InspIRCd, the second server of the IRC tests" "${ircd_libs[@]}"

missing=()
for i in "${!packages[@]}"; do
  p=${packages[$i]}
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    continue
  fi
  if ! has_candidate "$p"; then
    real=$(provider "$p")
    if [ -z "$real" ] || ! has_candidate "$real"; then
      echo "deps: this release has no package $p (for ${purpose[$i]}); going on without it" >&2
      continue
    fi
    dpkg-query -W -f='${Status}' "$real" 2>/dev/null | grep -q "install ok installed" && continue
    p=$real
  fi
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ${#ircd_libs[@]} -eq 0 ]; then
  echo "deps: this release has no package inspircd: the IRC tests that need a second server skip" >&2
else
  echo "InspIRCd for the IRC tests: $("$(dirname "$0")/fetch-inspircd.sh")"
fi
