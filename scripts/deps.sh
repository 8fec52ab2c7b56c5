#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# only those that are missing, then unpacks InspIRCd for the IRC tests
# (scripts/fetch-inspircd.sh). Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  dbus dbus-daemon dbus-bin
  xvfb xauth xdotool trayer x11-utils imagemagick
  openbox xfwm4 xfce4-panel xfconf
  # Wayland: Qt's plugin for it, two compositors (sway with waybar's tray,
  # weston), screenshots, typing, and busctl to read the tray's menu.
  qt6-wayland sway waybar weston grim wtype systemd
  # A user's login as systemd runs it: the user manager's session bus, and
  # ss to find a free port from a shell.
  dbus-user-session iproute2
  fonts-noto-cjk procps
  ngircd openssl ccache
  # The format check of the sources.
  clang-format
  # The fuzz targets (scripts/fuzz.sh): Debian's default clang, its runtime
  # libraries (libFuzzer among them) and llvm-symbolizer for the stacks of
  # what they find; names that follow the release.
  clang libclang-rt-dev llvm
  # The Debian package (scripts/package.sh) and its checks: dpkg-shlibdeps,
  # man pages from --help, the icon's sizes, Debian's own linters.
  dpkg-dev help2man librsvg2-bin lintian desktop-file-utils appstream man-db groff
  # The desktop notification daemon of the notification test and the demo.
  dunst
  weechat-headless weechat-plugins znc util-linux
  # The shared libraries of InspIRCd and its modules. The server itself
  # cannot be installed beside ngircd (one ircd at a time), its libraries can.
  libargon2-1 libhttp-parser2.9 libldap-2.5-0 libmariadb3 libmaxminddb0
  libpcre2-8-0 libpq5 libre2-9 libsqlite3-0 libtre5
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

echo "InspIRCd for the IRC tests: $("$(dirname "$0")/fetch-inspircd.sh")"
