#!/bin/sh
# package_lintian_test.sh DEB_DIR
# lintian on every package made: no error, and none of its hardening notes
# (hardening-no-bindnow, hardening-no-fortify-functions, hardening-no-relro,
# ...: every binary is built with Debian's hardening flags), shown or
# overridden. Warnings and the rest (info, pedantic, experimental) are shown
# and counted, and so are the overrides (cmake/deb/*.lintian-overrides say
# why they are there).
set -eu
debs=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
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
[ "$rc" -eq 0 ] && [ "$errors" -eq 0 ] || { echo "lintian failed (status $rc)"; exit 1; }
