#!/usr/bin/env bash
# Installs the Debian package into a throw-away root with dpkg, checks what
# it installed (the program runs, the desktop entry and the AppStream file
# validate, lintian finds no error), removes it again and checks that
# nothing of it is left.
#
# Usage: packaging/deb/test.sh PACKAGE.deb
set -euo pipefail

deb="$(readlink -f "$1")"
name=brindlecot-desktop
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/usr/share/applications"
touch "$admin/status" "$admin/available"
fail() { echo "package test: $*" >&2; exit 1; }

# Its dependencies are packages this system can install.
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "its dependencies cannot be met"; }

# The root has no shell and no libraries, so the maintainer scripts run on
# this system (they honour DPKG_ROOT) and the dependencies are not looked for.
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
"${dpkg_root[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install it"; }

for f in usr/bin/$name usr/share/applications/$name.desktop \
  usr/share/metainfo/com.brindlecot.desktop.metainfo.xml \
  usr/share/icons/hicolor/256x256/apps/$name.png usr/share/icons/hicolor/16x16/apps/$name.png \
  usr/share/doc/$name/copyright usr/share/man/man1/$name.1.gz; do
  [ -f "$root/$f" ] || fail "$f was not installed"
done
# The postinst indexed the link scheme in the root's own menu database.
grep -q "x-scheme-handler/com.brindlecot.desktop=$name.desktop" "$root/usr/share/applications/mimeinfo.cache" ||
  fail "the link scheme is not registered"

version="$(dpkg-deb --field "$deb" Version)"
got="$(HOME="$work/home" "$root/usr/bin/$name" --version)"
[ "$got" = "$name $version" ] || fail "--version printed '$got'"
# The installed program starts its core and answers on the command bridge.
mkdir -p "$work/home"
answer="$(printf '%s\n' '{"id":1,"cmd":"shell:app_info","args":{}}' |
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    timeout 20 "$root/usr/bin/$name" --headless 2>/dev/null | head -1)"
case "$answer" in
  *'"ok":true'*"$version"*) ;;
  *) fail "the headless program answered '$answer'" ;;
esac

desktop-file-validate --no-hints "$root/usr/share/applications/$name.desktop"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/com.brindlecot.desktop.metainfo.xml" >/dev/null ||
  fail "the AppStream file does not validate"
errors="$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep '^E:' || true)"
[ -z "$errors" ] || fail "lintian: $errors"

"${dpkg_root[@]}" --purge "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not remove it"; }
left="$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -type f -print | grep -v '^./usr/share/applications/mimeinfo.cache$' || true)"
[ -z "$left" ] || fail "left behind after removal: $left"
! grep -q "$name" "$root/usr/share/applications/mimeinfo.cache" 2>/dev/null || fail "the link scheme is still registered"
echo "package test: installed, checked and removed $(basename "$deb")"
