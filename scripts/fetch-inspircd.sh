#!/usr/bin/env bash
# Unpacks Debian's InspIRCd into a cache folder and prints the path of its
# server binary. The IRC tests run it as a second real server beside ngircd;
# Debian's IRC servers conflict with each other, so it cannot be installed
# beside ngircd and lives unpacked in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/inspircd-<version>
# (TOLVANE_INSPIRCD_CACHE overrides the folder that holds it). Idempotent: a
# folder already unpacked is kept and only its binary's path printed.
set -euo pipefail

package=inspircd
cache=${TOLVANE_INSPIRCD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

candidate() {
  apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ { print $2 }'
}

# A clean machine may have no package lists yet.
version=$(candidate)
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  $sudo apt-get update -qq >&2
  version=$(candidate)
fi
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "fetch-inspircd: apt knows no package $package" >&2
  exit 1
fi

# An epoch's colon has no place in a folder name.
dest="$cache/$package-${version#*:}"
binary="$dest/usr/sbin/inspircd"
if [ -x "$binary" ]; then
  echo "$binary"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root, apt downloads as its own user _apt, which must be able to write
# the folder.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
download() { (cd "$work" && apt-get download -q "$package=$version" >&2); }
if ! download; then
  # The lists may be older than the archive: the .deb they name is gone.
  $sudo apt-get update -qq >&2
  download
fi

deb=$(find "$work" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
if [ -z "$deb" ]; then
  echo "fetch-inspircd: apt-get download left no .deb" >&2
  exit 1
fi
# Unpacked beside the destination and renamed into place, so an interrupted
# run never leaves a half folder that a later run would take as done.
mkdir -p "$cache"
partial=$(mktemp -d "$cache/.$package-XXXXXX")
dpkg -x "$deb" "$partial"
if [ ! -x "$partial/usr/sbin/inspircd" ]; then
  rm -rf "$partial"
  echo "fetch-inspircd: $deb holds no usr/sbin/inspircd" >&2
  exit 1
fi
chmod 755 "$partial"
rm -rf "$dest"
mv "$partial" "$dest"
echo "$binary"
