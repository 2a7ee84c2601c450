#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# package_test.sh DEB_DIR ARCH VERSION SOURCE_DIR EMULATOR PACKAGES CMAKE
#                 NM READELF CLASS MACHINE [hard-float]
# Checks the Debian packages that package_build.sh made into DEB_DIR for
# ARCH: one .deb per name in PACKAGES, each with its control fields, its
# control members (conffiles, triggers, shlibs, maintainer scripts, md5sums)
# and exactly its files, owned by root with Debian's permissions. Depends
# must name exactly the packages that hold what the binaries link (the
# project's own libraries, or the packages that dpkg -S names for the
# target's libraries) besides the few named by hand. Then every package is
# unpacked (dpkg-deb -x) into one root: the libraries pass the artefact
# checks, the binaries are stripped and carry no search path, files equal
# their sources, and the programs run from there (under EMULATOR for a
# cross build); for the build machine a consumer is built against the
# unpacked development files with CMake and run against the unpacked
# simulator, and so is the unpacked Python module. python3-dlt645 is of
# Architecture all (its .deb named _all).
set -eu
debs=$1 arch=$2 version=$3 src=$4 emulator=$5 packages=$6 cmake=$7
nm=$8 readelf=$9
shift 9
class=$1 machine=$2 abi=${3:-}
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
bad() { echo "package: $*"; failures=$((failures + 1)); }
die() { echo "package: $*"; exit 1; }

ma=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
[ -n "$ma" ] || die "no multiarch triplet for $arch"

# What each package is.
section() {
  case $1 in
    libdlt645|libdlt645api2) echo libs ;;
    libdlt645api-dev) echo libdevel ;;
    dlt645-tools) echo utils ;;
    dlt645-gateway) echo net ;;
    python3-dlt645) echo python ;;
  esac
}
# The Architecture of a package's .deb.
deb_arch() {
  case $1 in
    python3-dlt645) echo all ;;
    *) echo "$arch" ;;
  esac
}
multi_arch() {
  case $1 in
    libdlt645|libdlt645api2|libdlt645api-dev) echo same ;;
    dlt645-tools) echo foreign ;;
    *) echo no ;;  # as dpkg-deb -f shows the field missing
  esac
}
control_members() {
  case $1 in
    libdlt645api2) echo "control md5sums shlibs triggers" ;;
    dlt645-gateway) echo "conffiles control md5sums postinst postrm prerm" ;;
    python3-dlt645) echo "control md5sums postinst prerm" ;;
    *) echo "control md5sums" ;;
  esac
}
# Depends besides what the binaries link.
extra_depends() {
  case $1 in
    libdlt645api-dev) echo "libdlt645 libdlt645api2" ;;
    dlt645-gateway) echo adduser ;;
    python3-dlt645) echo "libdlt645api2 python3" ;;
  esac
}
# A manual page of section 3 for every function the API exports (a page of
# its own, or one that points at the page it shares).
man3_pages() {
  perl -0777 -ne 'print "./usr/share/man/man3/$1.3.gz\n" while /DLT645API_EXPORT\b[^;(]*?\b(dlt645_\w+)\s*\(/g' \
    "$src/include/dlt645api.h" | LC_ALL=C sort -u
}
# Files and links, as dpkg-deb -c names them; dlt645Targets-CONFIG.cmake
# stands for the build type's.
contents() {
  doc="./usr/share/doc/$1/changelog.gz
./usr/share/doc/$1/copyright"
  case $1 in
    libdlt645) cat <<EOF
./usr/lib/$ma/libdlt645.so
./usr/share/lintian/overrides/libdlt645
$doc
EOF
    ;;
    libdlt645api2) cat <<EOF
./usr/lib/$ma/libdlt645api.so.2 -> libdlt645api.so.2.0.0
./usr/lib/$ma/libdlt645api.so.2.0.0
$doc
EOF
    ;;
    libdlt645api-dev) cat <<EOF
./usr/include/dlt645.h
./usr/include/dlt645api.h
./usr/lib/$ma/cmake/dlt645/dlt645Config.cmake
./usr/lib/$ma/cmake/dlt645/dlt645ConfigVersion.cmake
./usr/lib/$ma/cmake/dlt645/dlt645Targets-CONFIG.cmake
./usr/lib/$ma/cmake/dlt645/dlt645Targets.cmake
./usr/lib/$ma/libdlt645api.so -> libdlt645api.so.2
./usr/lib/$ma/pkgconfig/dlt645.pc
./usr/lib/$ma/pkgconfig/dlt645api.pc
$(man3_pages)
$doc
EOF
    ;;
    dlt645-tools) cat <<EOF
./usr/bin/dlt645-read
./usr/bin/dlt645-sim
./usr/share/bash-completion/completions/dlt645-read
./usr/share/bash-completion/completions/dlt645-sim
./usr/share/man/man1/dlt645-read.1.gz
./usr/share/man/man1/dlt645-sim.1.gz
$doc
EOF
    ;;
    dlt645-gateway) cat <<EOF
./etc/dlt645/dlt645-gateway.toml
./lib/systemd/system/dlt645-gateway.service
./usr/bin/dlt645-gateway
./usr/share/bash-completion/completions/dlt645-gateway
./usr/share/man/man5/dlt645-gateway.toml.5.gz
./usr/share/man/man8/dlt645-gateway.8.gz
$doc
EOF
    ;;
    python3-dlt645) cat <<EOF
./usr/lib/python3/dist-packages/dlt645/__init__.py
./usr/lib/python3/dist-packages/dlt645/_ffi.py
./usr/lib/python3/dist-packages/dlt645/py.typed
$doc
EOF
    ;;
  esac
}
words() { printf '%s\n' $1 | sed '/^$/d' | LC_ALL=C sort -u; }
is_elf() { "$readelf" -h "$1" >/dev/null 2>&1; }
elf_files() {
  find "$1" -type f | LC_ALL=C sort | while read -r f; do
    if is_elf "$f"; then echo "$f"; fi
  done
}
needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# The package holding a library of the target, as the loader would find it.
owner() {
  case $1 in
    libdlt645api.so.2) echo libdlt645api2; return ;;
    libdlt645.so) echo libdlt645; return ;;
  esac
  for d in /lib/$ma /usr/lib/$ma /lib /usr/lib; do
    if o=$(dpkg -S "$d/$1" 2>/dev/null); then
      echo "$o" | sed -n '1s/^\([^:,]*\).*/\1/p'
      return
    fi
  done
  echo "NOT-FOUND:$1"
}

# One package per name, nothing else.
made=$(cd "$debs" && ls -- *.deb | LC_ALL=C sort)
want=$(for p in $packages; do echo "${p}_${version}_$(deb_arch "$p").deb"; done | LC_ALL=C sort)
[ "$made" = "$want" ] || die "packages made: $(echo $made); expected: $(echo $want)"

root=$work/root
linked=
for pkg in $packages; do
  deb=$debs/${pkg}_${version}_$(deb_arch "$pkg").deb
  field() { dpkg-deb -f "$deb" "$1"; }

  # Control fields.
  [ "$(field Package)" = "$pkg" ] || bad "$pkg: Package is $(field Package)"
  [ "$(field Version)" = "$version" ] || bad "$pkg: Version is $(field Version)"
  [ "$(field Architecture)" = "$(deb_arch "$pkg")" ] || bad "$pkg: Architecture is $(field Architecture)"
  [ "$(field Section)" = "$(section "$pkg")" ] ||
    bad "$pkg: Section is $(field Section), not $(section "$pkg")"
  [ "$(field Multi-Arch)" = "$(multi_arch "$pkg")" ] ||
    bad "$pkg: Multi-Arch is '$(field Multi-Arch)', not '$(multi_arch "$pkg")'"
  [ "$(field Priority)" = optional ] || bad "$pkg: Priority is $(field Priority)"
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] ||
    bad "$pkg: no Maintainer or Description"
  # Every field is this project's: no placeholder left (the legacy banner
  # inside libdlt645.so is no field).
  dpkg-deb -f "$deb" | grep -i 'example\.com' &&
    bad "$pkg: a control field holds example.com"
  # Both editions are read by every package but the compatibility
  # library, which names where the 1997 edition is read.
  field Description | grep -q 1997 ||
    bad "$pkg: Description does not mention the 1997 edition"

  # Control members.
  ctl=$work/control/$pkg
  mkdir -p "$ctl"
  dpkg-deb -e "$deb" "$ctl"
  [ "$(ls "$ctl" | LC_ALL=C sort | tr '\n' ' ')" = "$(control_members "$pkg") " ] ||
    bad "$pkg: control members are $(ls "$ctl" | tr '\n' ' '), not $(control_members "$pkg")"

  # Files: exactly these, root's, with Debian's permissions.
  listing=$(dpkg-deb -c "$deb")
  files=$(echo "$listing" | awk '$1 !~ /^d/ {
            name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print name }' |
          sed 's/dlt645Targets-[a-z]*\.cmake$/dlt645Targets-CONFIG.cmake/' | LC_ALL=C sort)
  expected=$(contents "$pkg" | LC_ALL=C sort)
  [ "$files" = "$expected" ] ||
    bad "$pkg: files differ (< expected, > packaged):
$(printf '%s\n' "$expected" >"$work/want"; printf '%s\n' "$files" | diff "$work/want" - | grep '^[<>]')"
  echo "$listing" | awk '$2 != "root/root" { print "owner " $2 ": " $6 }' |
    while read -r line; do echo "package: $pkg: $line"; done | grep . && bad "$pkg: not owned by root"
  echo "$listing" | awk '{
      mode = $1; name = $6
      if (mode ~ /^d/) ok = (mode == "drwxr-xr-x")
      else if (mode ~ /^l/) ok = 1
      else if (name ~ /^\.\/usr\/bin\//) ok = (mode == "-rwxr-xr-x")
      else ok = (mode == "-rw-r--r--")
      if (!ok) print mode " " name }' | grep . && bad "$pkg: permissions as above"

  # Conffiles: every file of /etc, and nothing else.
  etc=$(echo "$files" | sed -n 's|^\./etc/|/etc/|p')
  conffiles=$(cat "$ctl/conffiles" 2>/dev/null || true)
  [ "$conffiles" = "$etc" ] ||
    bad "$pkg: conffiles are '$conffiles', files in /etc '$etc'"

  mkdir -p "$work/one/$pkg"
  dpkg-deb -x "$deb" "$work/one/$pkg"
  dpkg-deb -x "$deb" "$root"
  (cd "$work/one/$pkg" && md5sum --quiet -c "$ctl/md5sums") >/dev/null ||
    bad "$pkg: md5sums do not match the files"
  # One maintainer: the control field as the changelog's trailer has it.
  gzip -dc "$work/one/$pkg/usr/share/doc/$pkg/changelog.gz" >"$work/changelog"
  [ "$(dpkg-parsechangelog -l"$work/changelog" -SMaintainer)" = "$(field Maintainer)" ] ||
    bad "$pkg: Maintainer '$(field Maintainer)' is not the changelog's"

  # Depends: exactly what the binaries link, plus the few named by hand.
  links=$(for f in $(elf_files "$work/one/$pkg"); do
            for n in $(needed "$f"); do owner "$n"; done
          done)
  computed=$(words "$links $(extra_depends "$pkg")")
  depends=$(field Depends)
  named=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort -u)
  linked="$linked $named"
  [ "$named" = "$computed" ] ||
    bad "$pkg: Depends '$depends' names $(echo $named); its binaries need $(echo $computed)"
  # The libc6 version covers every GLIBC_ symbol version needed.
  libc=$(echo "$depends" | tr ',' '\n' | sed -n 's/^ *libc6 (>= \([0-9.]*\))$/\1/p')
  newest=$(for f in $(elf_files "$work/one/$pkg"); do "$readelf" -V "$f"; done |
           sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -n 1)
  if [ -n "$newest" ]; then
    [ -n "$libc" ] && [ "$(printf '%s\n%s\n' "$newest" "$libc" | sort -V | tail -n 1)" = "$libc" ] ||
      bad "$pkg: binaries need GLIBC_$newest, Depends has libc6 '${libc:-none}'"
  fi
  echo "$pkg: Section $(field Section), Multi-Arch $(field Multi-Arch), Depends: $depends"
done

# The copyright file, as every package has it (the same file, above): in
# Debian's machine-readable format, this project's files under Apache-2.0
# with the pointer to Debian's copy of the licence, and the licence of
# every package that the binaries link named (package_lintian_test.sh has
# lintian check its syntax). LICENSE is that licence's text.
copyright=$root/usr/share/doc/libdlt645/copyright
# The fields of the paragraph whose first line is $1.
paragraph() {
  awk -v first="$1" 'BEGIN { RS = "" }
    { n = split($0, line, "\n"); if (line[1] != first) next
      for (i = 1; i <= n; i++) if (line[i] ~ /^[A-Za-z-]+:/) print line[i] }' "$copyright"
}
dep5=https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
paragraph "Format: $dep5" | grep -qx 'Upstream-Name: dlt645' ||
  bad "copyright: no header paragraph of the machine-readable format (Format: $dep5, Upstream-Name: dlt645)"
all_files=$(paragraph 'Files: *')
echo "$all_files" | grep -qx 'License: Apache-2.0' &&
  echo "$all_files" | grep -Eqx 'Copyright: [0-9-]+ the dlt645 developers' ||
  bad "copyright: Files: * is not 'Copyright: YEARS the dlt645 developers', 'License: Apache-2.0': $all_files"
awk 'BEGIN { RS = "" } /^License: Apache-2.0\n/' "$copyright" |
  grep -q '/usr/share/common-licenses/Apache-2.0' ||
  bad "copyright: no License: Apache-2.0 paragraph pointing to /usr/share/common-licenses/Apache-2.0"
grep -i 'example\.com' "$copyright" && bad "copyright: holds example.com"
# The project's own packages, and what is run rather than linked.
in_copyright=$(tr -s '(),\n' '    ' <"$copyright")
for p in $(words "$linked"); do
  case " $packages adduser python3 " in *" $p "*) continue ;; esac
  case " $in_copyright " in
    *" $p "*) ;;
    *) bad "copyright: does not name $p, which the binaries link, with its licence" ;;
  esac
done
cmp -s "$src/LICENSE" /usr/share/common-licenses/Apache-2.0 ||
  bad "LICENSE is not Debian's text of the Apache License 2.0"

# The development package needs this very version of the libraries.
dev_depends=$(dpkg-deb -f "$debs/libdlt645api-dev_${version}_$arch.deb" Depends)
[ "$dev_depends" = "libdlt645api2 (= $version), libdlt645 (= $version)" ] ||
  bad "libdlt645api-dev: Depends is '$dev_depends'"
# The Python module needs the library of this version or later.
if [ -f "$debs/python3-dlt645_${version}_all.deb" ]; then
  py_depends=$(dpkg-deb -f "$debs/python3-dlt645_${version}_all.deb" Depends)
  [ "$py_depends" = "python3, libdlt645api2 (>= $version)" ] ||
    bad "python3-dlt645: Depends is '$py_depends'"
  for s in postinst prerm; do
    sh -n "$work/control/python3-dlt645/$s" || bad "python3-dlt645: $s is not valid sh"
  done
  grep -qx "__version__ = \"$version\".*" "$src/python/dlt645/__init__.py" ||
    bad "python/dlt645/__init__.py: __version__ is not $version"
fi
# The library's shlibs and trigger.
ctl=$work/control
[ "$(cat "$ctl/libdlt645api2/shlibs")" = "libdlt645api 2 libdlt645api2 (>= 0.1.0)" ] ||
  bad "libdlt645api2: shlibs is '$(cat "$ctl/libdlt645api2/shlibs")'"
[ "$(cat "$ctl/libdlt645api2/triggers")" = "activate-noawait ldconfig" ] ||
  bad "libdlt645api2: triggers is '$(cat "$ctl/libdlt645api2/triggers")'"

# The gateway's maintainer scripts: the system user in dialout on
# configure, nothing enabled or started, the user and /etc/dlt645 gone on
# purge. (package_install_test.sh runs them.)
if [ -d "$ctl/dlt645-gateway" ]; then
  g=$ctl/dlt645-gateway
  for s in postinst prerm postrm; do
    sh -n "$g/$s" || bad "dlt645-gateway: $s is not valid sh"
    head -n 1 "$g/$s" | grep -qx '#!/bin/sh' || bad "dlt645-gateway: $s is not a /bin/sh script"
    grep -qx 'set -e' "$g/$s" || bad "dlt645-gateway: $s lacks set -e"
  done
  grep -Eq 'adduser --system --group .*dlt645$|adduser --system --group' "$g/postinst" &&
    grep -q 'adduser --quiet dlt645 dialout' "$g/postinst" ||
    bad "dlt645-gateway: postinst does not make the system user dlt645 in dialout"
  if grep -En 'deb-systemd-invoke +(start|restart)|systemctl .*(start|restart|enable)' \
       "$g/postinst" "$g/prerm" "$g/postrm"; then
    bad "dlt645-gateway: a maintainer script starts or enables the service"
  fi
  sed -n '/"\$1" = purge/,$p' "$g/postrm" >"$work/purge"
  grep -q 'deluser --system .*dlt645' "$work/purge" && grep -q 'rm -rf /etc/dlt645' "$work/purge" ||
    bad "dlt645-gateway: postrm purge does not remove the user and /etc/dlt645"
fi

# The libraries as packaged, stripped.
lib=$root/usr/lib/$ma
sh "$src/tests/check_artifact.sh" "$lib/libdlt645.so" "$nm" "$readelf" \
  "$class" "$machine" $abi || bad "libdlt645.so as packaged"
sh "$src/tests/check_api_artifact.sh" "$lib/libdlt645api.so.2" \
  "$root/usr/include/dlt645api.h" "$src/src/api/dlt645api.map" "$nm" \
  "$readelf" "$class" "$machine" $abi ||
  bad "libdlt645api.so.2 as packaged"
for f in $(elf_files "$root"); do
  "$readelf" -h "$f" | grep -Eq "^ *Machine: *$machine\$" || bad "$f: not built for $machine"
  "$readelf" -S "$f" | grep -q ' \.symtab ' && bad "${f#$root}: not stripped"
  "$readelf" -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)' && bad "${f#$root}: carries a library search path"
done

# Files as in the source tree.
same() { cmp -s "$1" "$2" || bad "${1#$root} differs from ${2#$src/}"; }
same "$root/usr/include/dlt645api.h" "$src/include/dlt645api.h"
same "$root/usr/include/dlt645.h" "$src/include/dlt645.h"
for p in $packages; do same "$root/usr/share/doc/$p/copyright" "$src/cmake/deb/copyright"; done
for page in $(cd "$root/usr/share/man" 2>/dev/null && find . -name '*.gz'); do
  name=$(basename "$page" .gz)
  gzip -dc "$root/usr/share/man/$page" >"$work/$name"
  if [ -e "$src/man/$name" ]; then
    same "$work/$name" "$src/man/$name"
  else
    # A link page: one line naming a page that names this function.
    to=$(sed -n 's|^\.so man3/||p' "$work/$name")
    [ "$(wc -l <"$work/$name")" -eq 1 ] && [ -n "$to" ] && [ -e "$src/man/$to" ] &&
      sed -n '/^\.SH NAME$/,/^\.SH/p' "$src/man/$to" | grep -qw -- "${name%.3}" ||
      bad "${page#.}: not a link to the page that names ${name%.3}: $(cat "$work/$name")"
  fi
done
for f in $(cd "$root/usr/share/bash-completion/completions" 2>/dev/null && ls); do
  same "$root/usr/share/bash-completion/completions/$f" "$src/completions/bash/$f"
done
for py in $(cd "$root/usr/lib/python3/dist-packages" 2>/dev/null && find dlt645 -type f); do
  same "$root/usr/lib/python3/dist-packages/$py" "$src/python/$py"
done
if [ -d "$root/etc/dlt645" ]; then
  same "$root/etc/dlt645/dlt645-gateway.toml" "$src/gateway/dlt645-gateway.toml"
  same "$root/lib/systemd/system/dlt645-gateway.service" "$src/gateway/dlt645-gateway.service"
fi

# The programs run from the unpacked tree.
run() {
  if [ -n "$emulator" ]; then
    # shellcheck disable=SC2086
    $(echo "$emulator" | sed "s|LD_LIBRARY_PATH=\([^ ]*\)|LD_LIBRARY_PATH=\1:$lib|") "$@"
  else
    LD_LIBRARY_PATH=$lib "$@"
  fi
}
# --simulate starts the dlt645-sim beside dlt645-read: an emulated reader
# can only where the kernel hands the target's programs to the emulator.
if [ -z "$emulator" ] || [ -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
  out=$(run "$root/usr/bin/dlt645-read" --simulate all) || bad "dlt645-read --simulate all failed"
  [ "$(echo "$out" | head -n 1)" = "energy 12345.67 kWh" ] && [ "$(echo "$out" | wc -l)" -eq 7 ] ||
    bad "unpacked dlt645-read --simulate all printed: $out"
else
  echo "package: dlt645-read --simulate not run: no binfmt_misc for the emulated target"
fi
if [ -x "$root/usr/bin/dlt645-gateway" ]; then
  out=$(run "$root/usr/bin/dlt645-gateway" --check -c "$root/etc/dlt645/dlt645-gateway.toml" 2>&1) ||
    bad "the packaged configuration does not pass --check: $out"
fi

# A consumer of the development files, built and run (build machine only).
if [ -z "$emulator" ]; then
  "$cmake" -S "$src/examples" -B "$work/example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" >"$work/example.log" 2>&1 &&
    "$cmake" --build "$work/example" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; bad "examples do not build against the unpacked packages"; }
  LD_LIBRARY_PATH=$lib "$root/usr/bin/dlt645-sim" --quiet --set voltage=229.5 >"$work/sim.out" &
  sim_pid=$!
  tries=0
  until [ -s "$work/sim.out" ]; do
    tries=$((tries + 1)); [ $tries -lt 200 ] || die "the unpacked simulator printed no device"
    sleep 0.05
  done
  out=$(LD_LIBRARY_PATH=$lib "$work/example/read_values" "$(head -n 1 "$work/sim.out")" \
          AAAAAAAAAAAA voltage)
  [ "$out" = "voltage 229.5 V" ] || bad "read_values against the unpacked tree printed: $out"
  # The unpacked Python module on the unpacked library, with Debian's
  # Python (the simulator takes one connection at a time: the example's
  # has ended).
  if [ -d "$root/usr/lib/python3/dist-packages/dlt645" ]; then
    out=$(PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 \
          DLT645_LIBRARY=$lib/libdlt645api.so.2 /usr/bin/python3 -c '
import sys, dlt645
with dlt645.open(sys.argv[1]) as line:
    print(dlt645.__file__, line.read("AAAAAAAAAAAA", "voltage-a"))' "$(head -n 1 "$work/sim.out")" 2>&1) ||
      bad "the unpacked Python module failed: $out"
    [ "$out" = "$root/usr/lib/python3/dist-packages/dlt645/__init__.py voltage-a 229.5 V" ] ||
      bad "the unpacked Python module printed: $out"
  fi
fi

[ $failures -eq 0 ] || die "$failures failures"
echo "packages ok for $arch: $(echo $packages)"
