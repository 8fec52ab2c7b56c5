#!/usr/bin/env bash
# CheckPackage.sh PACKAGE_DIR BIN_DIR: the package as Debian's tools see it.
# lintian: no error and no warning (info tags are advice; what it says at
# info level is listed in the output). No maintainer scripts, no header or
# pkg-config file, every program named in the Description and the README.
# desktop-file-validate on the menu entry, appstreamcli on the AppStream
# file, man --warnings on every page, and each page against its program's
# --help.
set -euo pipefail
pkgdir=$1 bin=$2
deb=$(ls "$pkgdir"/tolvane_*.deb)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

echo "== lintian $deb"
# Info tags are shown but do not fail; the tags it reports at info level
# (hardening-no-bindnow, spare-manual-page for the stand-ins, which live in
# the program folder, not on PATH) are accepted as they stand.
lintian --display-info --fail-on error,warning "$deb" || fail "lintian"

dpkg-deb -x "$deb" "$tmp/root"

echo "== maintainer scripts"
# None: nothing needs doing at install or removal. In particular no ldconfig:
# libpellum.so lives in the program's private folder.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums' || true)
[ -z "$scripts" ] || fail "control files beyond control and md5sums: $(echo $scripts)"

echo "== no public library interface"
# libpellum.so is tolvane's own, loaded by path: no header, no pkg-config file.
for f in $(cd "$tmp/root" && find . -path '*/include/*' -o -name '*.pc'); do
  fail "the package ships $f"
done

echo "== every program is named"
# The Description and the README name each program the package holds: the
# files of the program folder and the links on PATH.
description=$(dpkg-deb -f "$deb" Description)
readme=$(cat "$(dirname "$0")/../../README.md")
for f in "$tmp"/root/usr/lib/tolvane/* "$tmp"/root/usr/bin/*; do
  name=$(basename "$f")
  grep -qwF -- "$name" <<<"$description" || fail "the Description does not name $name"
  grep -qwF -- "$name" <<<"$readme" || fail "README.md does not name $name"
done
echo "== desktop-file-validate"
for f in "$tmp"/root/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$f" 2>&1) || fail "desktop-file-validate $f"
  [ -z "$out" ] || { echo "$out"; fail "desktop-file-validate $f has hints"; }
done
echo "== appstreamcli validate"
for f in "$tmp"/root/usr/share/metainfo/*.metainfo.xml; do
  appstreamcli validate --no-net --explain "$f" || fail "appstreamcli validate $f"
done

echo "== man pages"
for f in "$tmp"/root/usr/share/man/man*/*.gz; do
  # man's own check, as lintian runs it: any warning fails, but for lines
  # that cannot be justified at 80 columns (long example commands that
  # help2man keeps whole), which lintian passes over too.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$f" 2>&1 >/dev/null |
             grep -vE "cannot adjust line|can't break line" || true)
  [ -z "$warnings" ] || { echo "$warnings"; fail "man --warnings $(basename "$f")"; }
done

# Each option a program's --help names appears in its page (the pages are
# made from --help at build time; this catches a page left behind).
for page in "$tmp"/root/usr/share/man/man1/*.1.gz; do
  program=$(basename "$page" .1.gz)
  text=$(zcat "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f\\,//g; s/\\\/\\f[BIRP]//g')
  checked=0
  for option in $("$bin/$program" --help 2>&1 | grep -oE '(^|[ ,\[|])--?[a-zA-Z][-a-zA-Z]*' | sed 's/^[ ,\[|]//' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$program(1) lacks $option"
    checked=$((checked + 1))
  done
  [ "$checked" -gt 0 ] || fail "no option found in $program --help"
  echo "$program(1): $checked options of --help"
done
# kavori-irc.ini(5) is written by hand: it must name every key of the
# settings file that kavori-irc --help lists (the lines of its "Keys:" block).
keys=$("$bin/kavori-irc" --help | sed -n '/^Keys:/,/^[^ ]/p' | grep -oE '^  [a-z_]+' | tr -d ' ')
[ -n "$keys" ] || fail "no keys found in kavori-irc --help"
ini=$(zcat "$tmp"/root/usr/share/man/man5/kavori-irc.ini.5.gz)
for key in $keys; do
  grep -qx "\.B $key" <<<"$ini" || fail "kavori-irc.ini(5) lacks the key $key"
done

size=$(stat -c %s "$deb")
installed=$(dpkg-deb -f "$deb" Installed-Size)
echo "package: $(basename "$deb"), $size bytes, installed $installed KiB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
exit $failed
