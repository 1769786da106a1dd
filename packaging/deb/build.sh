#!/usr/bin/env bash
# Builds the Debian package and the update package from a built tree.
#
# Usage: packaging/deb/build.sh BUILD_DIR OUT_DIR
#   BUILD_DIR  a configured and built tree (its native/brindlecot-desktop)
#   OUT_DIR    where brindlecot-desktop_<version>_<arch>.deb and the update
#              package brindlecot-desktop-<version>-linux-<machine> go
# Environment:
#   MINISIGN_SECRET_KEY  a minisign secret key file: the update package gets a
#                        detached signature (.minisig) whose trusted comment
#                        names the file, and with it version and platform
#
# Everything comes from Debian's own tools: dpkg-deb, dpkg-shlibdeps, strip.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root_dir="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"

name=brindlecot-desktop
program="$build/native/$name"
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
version="$(sed -n 's/^project(brindlecot_desktop VERSION \([0-9.]*\).*/\1/p' "$root_dir/CMakeLists.txt")"
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
machine="$(uname -m)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"

# The program, stripped of its debugging sections.
install -Dm755 "$program" "$stage/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/$name"

# Desktop entry (registers the link scheme), icons, AppStream metadata.
install -d "$stage/usr/share/applications"
sed -e "s|@EXEC@|$name|" -e 's|@SCHEME@|com.brindlecot.desktop|' \
  "$root_dir/packaging/brindlecot-desktop.desktop.in" > "$stage/usr/share/applications/$name.desktop"
chmod 644 "$stage/usr/share/applications/$name.desktop"
for size in 16 24 32 48 64 128 256; do
  icon="$stage/usr/share/icons/hicolor/${size}x${size}/apps/$name.png"
  install -d "$(dirname "$icon")"
  python3 "$root_dir/packaging/icons/render_icon.py" "$size" "$icon"
  chmod 644 "$icon"
done
install -d "$stage/usr/share/metainfo"
sed -e "s|@VERSION@|$version|" -e "s|@DATE@|$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)|" \
  "$here/com.brindlecot.desktop.metainfo.xml.in" > "$stage/usr/share/metainfo/com.brindlecot.desktop.metainfo.xml"
chmod 644 "$stage/usr/share/metainfo/com.brindlecot.desktop.metainfo.xml"

# Documentation: copyright, changelog and the manual page, as policy asks.
doc="$stage/usr/share/doc/$name"
install -Dm644 "$here/copyright" "$doc/copyright"
sed -e "s|@VERSION@|$version|" \
  -e "s|@DATE@|$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")|" \
  "$here/changelog.in" | gzip -9n > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
install -d "$stage/usr/share/man/man1"
sed -e "s|@VERSION@|$version|" "$here/$name.1.in" | gzip -9n > "$stage/usr/share/man/man1/$name.1.gz"
chmod 644 "$stage/usr/share/man/man1/$name.1.gz"

# Dependencies from the shared libraries the program links.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/shlibs/debian/control"
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$stage/usr/bin/$name" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -d "$stage/DEBIAN"
installed_size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
  -e "s|@SIZE@|$installed_size|" "$here/control.in" > "$stage/DEBIAN/control"
install -m755 "$here/postinst" "$here/postrm" "$stage/DEBIAN/"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"
find "$stage" -type d -exec chmod 755 {} +

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

# The update package: the same program, as the update manifest points at it.
update="$out/$name-$version-linux-$machine"
install -m755 "$stage/usr/bin/$name" "$update"
if [ -n "${MINISIGN_SECRET_KEY:-}" ]; then
  rm -f "$update.minisig"
  minisign -S -s "$MINISIGN_SECRET_KEY" -m "$update" -x "$update.minisig" \
    -t "timestamp:$(date +%s)	file:$(basename "$update")" >/dev/null
  echo "$update.minisig"
fi
echo "$update"
