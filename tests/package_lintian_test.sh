#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# package_lintian_test.sh DEB_DIR
# lintian on every package made: no error, and none of its hardening notes
# (hardening-no-bindnow, hardening-no-fortify-functions, hardening-no-relro,
# ...: every binary is built with Debian's hardening flags), shown or
# overridden. Warnings and the rest (info, pedantic, experimental) are shown
# and counted, and so are the overrides (cmake/deb/*.lintian-overrides say
# why they are there). Then the copyright file as the packages ship it
# goes through lintian's check of the machine-readable format, which
# lintian runs on source packages only: a source package of that file
# alone, with its changelog and Maintainer, and no hint of that check.
set -eu
debs=$1
out=$(mktemp)
src=$(mktemp -d)
trap 'rm -f "$out"; rm -rf "$src"' EXIT
rc=0
lintian --fail-on error --display-info --display-experimental --pedantic --tag-display-limit 0 \
  "$debs"/*.deb >"$out" 2>&1 || rc=$?
grep -v '^running with root privileges' "$out" || true
errors=$(grep -c '^E: ' "$out" || true)
warnings=$(grep -c '^W: ' "$out" || true)
# The overrides, shown (with --show-overrides lintian's exit status counts
# them, so this is a second run).
overrides=$(lintian --show-overrides "$debs"/*.deb 2>/dev/null | grep '^O: ' || true)
[ -z "$overrides" ] || echo "$overrides"
echo "lintian: $errors errors, $warnings warnings," \
     "$(echo "$overrides" | grep -c '^O: ' || true) overridden, on $(ls "$debs"/*.deb | wc -l) packages"
hardening=$(printf '%s\n%s\n' "$(cat "$out")" "$overrides" |
  grep -E '^[EWIPXO]: .* hardening-' || true)
if [ -n "$hardening" ]; then
  echo "lintian: binaries without hardening:"
  echo "$hardening"
  rc=1
fi

deb=$(ls "$debs"/libdlt645_*.deb)
version=$(dpkg-deb -f "$deb" Version)
tree=$src/dlt645-$version
mkdir -p "$tree/debian/source" "$src/unpacked"
dpkg-deb -x "$deb" "$src/unpacked"
cp "$src/unpacked/usr/share/doc/libdlt645/copyright" "$tree/debian/copyright"
gzip -dc "$src/unpacked/usr/share/doc/libdlt645/changelog.gz" >"$tree/debian/changelog"
echo '3.0 (native)' >"$tree/debian/source/format"
cat >"$tree/debian/control" <<EOF
Source: dlt645
Maintainer: $(dpkg-deb -f "$deb" Maintainer)

Package: libdlt645
Architecture: any
Description: $(dpkg-deb -f "$deb" Description)
EOF
(cd "$src" && dpkg-source -b "dlt645-$version" >"$src/dpkg-source.log" 2>&1) ||
  { cat "$src/dpkg-source.log"; echo "lintian: no source package of the copyright file"; exit 1; }
dep5=$(lintian --check-part debian/copyright/dep5 --display-info --display-experimental \
         --pedantic --tag-display-limit 0 "$src/dlt645_$version.dsc" 2>&1 |
       grep -v '^running with root privileges' || true)
if [ -n "$dep5" ]; then
  echo "lintian: the copyright file is not clean in the machine-readable format:"
  echo "$dep5"
  rc=1
fi
[ "$rc" -eq 0 ] && [ "$errors" -eq 0 ] || { echo "lintian failed (status $rc)"; exit 1; }
