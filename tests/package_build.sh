#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# package_build.sh BUILD_DIR OUT_DIR CPACK
# Makes the build's Debian packages afresh into OUT_DIR with CPack, as
# `cpack --preset ...` does, for the package tests that follow.
set -eu
build=$1 out=$2 cpack=$3
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && "$cpack" --config CPackConfig.cmake -B "$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log"; echo "package_build: cpack failed"; exit 1; }
ls "$out"/*.deb
