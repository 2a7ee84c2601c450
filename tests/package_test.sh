#!/bin/sh
# package_test.sh BUILD_DIR ARCH CHECK_ARTIFACT NM READELF CLASS MACHINE [hard-float]
# Makes the Debian package of the build, checks its control fields, unpacks
# it into a temporary folder and checks what it holds.
set -eu
build=$1 arch=$2 check=$3 nm=$4 readelf=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*"; exit 1; }

(cd "$build" && cpack --config CPackConfig.cmake -B "$work/out" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one package, got: $deb"
case $(basename "$deb") in
  dlt645_*_"$arch".deb) ;;
  *) fail "unexpected file name $(basename "$deb")" ;;
esac

[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  fail "Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
libc=$(echo "$depends" | sed -n 's/^libc6 (>= \([0-9.]*\))$/\1/p')
[ -n "$libc" ] || fail "Depends is '$depends', not just libc6 (>= version)"

root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/include/dlt645.h usr/lib/libdlt645.so usr/lib/pkgconfig/dlt645.pc \
         usr/include/dlt645api.h usr/lib/libdlt645api.so.1 usr/lib/libdlt645api.so \
         usr/lib/pkgconfig/dlt645api.pc \
         usr/lib/cmake/dlt645/dlt645Config.cmake \
         usr/lib/cmake/dlt645/dlt645ConfigVersion.cmake \
         usr/lib/cmake/dlt645/dlt645Targets.cmake \
         usr/bin/dlt645-read usr/bin/dlt645-sim; do
  [ -e "$root/$f" ] || fail "missing $f"
done

sh "$check" "$root/usr/lib/libdlt645.so" "$nm" "$readelf" "$@"
sh "$(dirname "$check")/check_api_artifact.sh" "$root/usr/lib/libdlt645api.so.1" \
  "$root/usr/include/dlt645api.h" "$nm" "$readelf" "$@"

# The tools: built for the same machine, and needing only the C library
# (libm is part of it) besides the project's own libraries.
for tool in dlt645-read dlt645-sim; do
  "$readelf" -h "$root/usr/bin/$tool" | grep -Eq "^ *Machine: *$2\$" ||
    fail "$tool is not built for $2"
  for n in $("$readelf" -d "$root/usr/bin/$tool" |
             sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $n in
      libc.so.*|libm.so.*|ld-linux*.so.*|libdlt645.so|libdlt645api.so.1) ;;
      *) fail "$tool needs $n, which the package does not depend on" ;;
    esac
  done
done

# The libc6 version depended on covers every symbol version needed.
newest=$(for f in "$root/usr/lib/libdlt645.so" "$root/usr/lib/libdlt645api.so.1" \
                "$root"/usr/bin/*; do
           "$readelf" -V "$f"
         done | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -n 1)
[ "$(printf '%s\n%s\n' "$newest" "$libc" | sort -V | tail -n 1)" = "$libc" ] ||
  fail "binaries need GLIBC_$newest, the package depends on libc6 >= $libc"

size=$(stat -c %s "$root/usr/lib/libdlt645.so")
echo "$(basename "$deb"): Architecture $arch, Depends $depends;" \
     "libdlt645.so $size bytes; newest GLIBC symbol version $newest"
