#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# readme_build_tree_test.sh SOURCE_DIR BUILD_DIR
# Runs the commands of "From the build tree, without installing"
# (docs/packages.md) as written, in a scratch folder laid out as the source
# folder is for them (build/default the build tree, prog.c the API example
# of docs/api.md, examples/),
# then checks what they made: prog finds the build tree's library through
# its run path, and the examples read the build tree's simulator.
set -eu
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "readme build tree: $*"; exit 1; }

mkdir "$work/build"
ln -s "$build" "$work/build/default"
ln -s "$src/examples" "$work/examples"
sed -n '/^# The public API/,/^```$/p' "$src/docs/api.md" | sed '1,/^```c$/d;/^```$/d' >"$work/prog.c"
grep -q dlt645_read_list "$work/prog.c" || die "docs/api.md: the API example not found"
sed -n '/^### From the build tree, without installing/,/^#/p' "$src/docs/packages.md" |
  sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' >"$work/commands"
[ "$(wc -l <"$work/commands")" -eq 2 ] ||
  die "docs/packages.md: the two commands not found: $(cat "$work/commands")"
(cd "$work" && sh -e commands) >"$work/log" 2>&1 ||
  { cat "$work/log"; die "docs/packages.md: the commands failed"; }

# Run as it is: the loader finds the library of the build tree. (Only
# loaded: the example opens a serial device of its own.)
loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$work/prog") || die "prog does not load"
echo "$loaded" | grep -q "libdlt645api.so.2 => $build/libdlt645api.so.2 " ||
  die "prog does not load the build tree's library: $loaded"
# The compatibility library is named by its file name (no SONAME).
readelf -d "$work/build/example/read_meter" | grep -q 'NEEDED.*\[libdlt645.so\]' ||
  die "read_meter does not need libdlt645.so by name"

"$build/dlt645-sim" --quiet --set voltage=229.5 >"$work/sim.out" &
sim_pid=$!
tries=0
until [ -s "$work/sim.out" ]; do
  tries=$((tries + 1)); [ $tries -lt 200 ] || die "no simulator"
  sleep 0.05
done
device=$(head -n 1 "$work/sim.out")
out=$("$work/build/example/read_values" "$device" AAAAAAAAAAAA voltage frequency)
[ "$out" = "voltage 229.5 V
frequency 50.00 Hz" ] || die "read_values printed: $out"
out=$("$work/build/example/read_meter" "$device")
echo "$out" | grep -qx "voltage 229.5 V, frequency 50.00 Hz" || die "read_meter printed: $out"
kill "$sim_pid"
wait "$sim_pid" || die "the simulator did not exit 0"
sim_pid=
echo "readme build tree ok: pkg-config and CMake against $build"
