#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD_DIR SOURCE_DIR CMAKE
# Installs the build into a temporary prefix (the tools' bash completions
# where bash-completion looks under it), builds the examples (one on
# the public API, one on readItem645) against the installed tree twice
# (CMake package, pkg-config), and runs them against the installed
# simulator.
set -eu
build=$1 src=$2 cmake=$3
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in include/dlt645.h include/dlt645api.h bin/dlt645-sim bin/dlt645-read \
         share/bash-completion/completions/dlt645-read \
         share/bash-completion/completions/dlt645-sim; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Every function of the installed header has its manual page: the page
# itself, or a link page whose .so names an installed one.
man3=$prefix/share/man/man3
for f in $(perl -0777 -ne 'print "$1\n" while /DLT645API_EXPORT\b[^;(]*?\b(dlt645_\w+)\s*\(/g' \
             "$prefix/include/dlt645api.h"); do
  [ -f "$man3/$f.3" ] || { echo "no manual page installed for $f"; exit 1; }
  to=$(sed -n 's/^\.so //p' "$man3/$f.3")
  [ -z "$to" ] || [ -f "$prefix/share/man/$to" ] ||
    { echo "$f.3 links to $to, not installed"; exit 1; }
done
lib=$(find "$prefix" -name libdlt645.so)
pc=$(find "$prefix" -name dlt645.pc)
config=$(find "$prefix" -name dlt645Config.cmake)
[ -n "$lib" ] && [ -n "$pc" ] && [ -n "$config" ] ||
  { echo "library, pkg-config file or CMake package missing"; exit 1; }

# Against the CMake package.
"$cmake" -S "$src/examples" -B "$work/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/example" >/dev/null
# The library has no SONAME: the program must name it by file name, not
# by the path it was linked from.
readelf -d "$work/example/read_meter" | grep -q 'NEEDED.*\[libdlt645.so\]' ||
  { echo "read_meter does not need libdlt645.so by name"; exit 1; }
# The API library is needed by its SONAME.
readelf -d "$work/example/read_values" | grep -q 'NEEDED.*\[libdlt645api.so.2\]' ||
  { echo "read_values does not need libdlt645api.so.2"; exit 1; }

# Against pkg-config.
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs dlt645)
c++ "$src/examples/read_meter.cpp" $flags -o "$work/read_meter_pc"
api_pc=$(find "$prefix" -name dlt645api.pc)
[ -n "$api_pc" ] || { echo "dlt645api.pc missing"; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$api_pc") pkg-config --cflags --libs dlt645api)
cc "$src/examples/read_values.c" $flags -o "$work/read_values_pc"
# The manual's example of the API (docs/api.md) compiles cleanly against
# the installed tree.
sed -n '/^# The public API/,/^```$/p' "$src/docs/api.md" | sed '1,/^```c$/d;/^```$/d' >"$work/api.c"
grep -q dlt645_read_list "$work/api.c" || { echo "docs/api.md: the API example not found"; exit 1; }
cc -Wall -Wextra -Werror "$work/api.c" $flags -o "$work/api" ||
  { echo "docs/api.md: the API example does not compile"; exit 1; }

"$prefix/bin/dlt645-sim" --quiet --set voltage=229.5 >"$work/sim.out" &
sim_pid=$!
tries=0
until [ -s "$work/sim.out" ]; do
  tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "no simulator"; exit 1; }
  sleep 0.05
done
device=$(head -n 1 "$work/sim.out")

expected="voltage 229.5 V, frequency 50.00 Hz"
out=$("$work/example/read_meter" "$device")
echo "$out" | grep -qx "$expected" || { echo "CMake build printed: $out"; exit 1; }
out=$(LD_LIBRARY_PATH=$(dirname "$lib") "$work/read_meter_pc" "$device")
echo "$out" | grep -qx "$expected" || { echo "pkg-config build printed: $out"; exit 1; }
expected="voltage 229.5 V
frequency 50.00 Hz
max-demand-forward 4.1250 kW at 2026-12-01 18:45"
out=$("$work/example/read_values" "$device" AAAAAAAAAAAA voltage frequency max-demand-forward)
[ "$out" = "$expected" ] || { echo "read_values (CMake) printed: $out"; exit 1; }
# A bad address: the reason, and a failure.
if "$work/example/read_values" "$device" 99999999999 voltage >/dev/null 2>"$work/err"; then
  echo "read_values took a bad address"; exit 1
fi
grep -q "read_values: 99999999999: " "$work/err" || { echo "read_values: no reason for a bad address"; exit 1; }
out=$(LD_LIBRARY_PATH=$(dirname "$lib") "$work/read_values_pc" "$device" AAAAAAAAAAAA voltage frequency max-demand-forward)
[ "$out" = "$expected" ] || { echo "read_values (pkg-config) printed: $out"; exit 1; }
out=$("$prefix/bin/dlt645-read" -d "$device" voltage)
[ "$out" = "voltage 229.5 V" ] || { echo "installed dlt645-read printed: $out"; exit 1; }

kill "$sim_pid"
wait "$sim_pid" || { echo "simulator did not exit 0"; exit 1; }
sim_pid=
echo "installed tree ok: CMake package, pkg-config, both libraries, tools"
