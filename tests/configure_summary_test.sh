#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# configure_summary_test.sh CMAKE SOURCE_DIR
# Configures (only) scratch builds of SOURCE_DIR with a dependency hidden or
# a part turned off, and checks that the summary at the end of the
# configuration says what is built and, for what is not, which Debian
# packages are missing. Run where every dependency is there (the gateway
# builds), so that each case misses exactly what it hides. Every package
# the summary can name is among README's prerequisites (Quick start) and
# installed by scripts/install-deps.
set -u
cmake=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "configure summary: $*"; fail=1; }

# Options given | the configuration succeeds (ok) or fails (error) | a line
# it prints, blanks and CMake's line breaks made single spaces. Tests and
# benchmarks are left out where the case is not about them (cheaper).
n=0
while IFS='|' read -r options result want; do
  [ -n "$options" ] || continue
  n=$((n + 1))
  # shellcheck disable=SC2086
  "$cmake" -S "$src" -B "$work/$n" -G Ninja -DDLT645_BUILD_BENCH=OFF $options \
    >"$work/$n.log" 2>&1
  rc=$?
  case $result in
    ok) [ $rc -eq 0 ] || bad "$options: configuration failed ($rc)" ;;
    error) [ $rc -ne 0 ] || bad "$options: configuration succeeded" ;;
  esac
  tr -s ' \n' '  ' <"$work/$n.log" | grep -qF -- "$want" ||
    { bad "$options: no '$want' in:"; sed 's/^/  /' "$work/$n.log"; }
  rm -rf "$work/$n"
done <<'CASES'
-DDLT645_BUILD_TESTS=OFF|ok|-- dlt645-read, dlt645-sim: built -- dlt645-gateway: built
-DDLT645_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON|ok|-- dlt645-gateway: not built: libtomlplusplus-dev missing (sudo scripts/install-deps)
-DDLT645_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON|ok|-- dlt645-gateway: not built: libtomlplusplus-dev, nlohmann-json3-dev missing (sudo scripts/install-deps)
-DDLT645_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON|ok|-- dlt645-gateway: not built: pkg-config missing (sudo scripts/install-deps)
-DDLT645_BUILD_TESTS=OFF -DDLT645_REQUIRE_GATEWAY=ON -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON|error|dlt645-gateway cannot be built: libtomlplusplus-dev missing (sudo scripts/install-deps)
-DDLT645_BUILD_TESTS=OFF -DDLT645_BUILD_GATEWAY=OFF|ok|-- dlt645-gateway: not built: DLT645_BUILD_GATEWAY is OFF
-DDLT645_BUILD_TESTS=OFF -DDLT645_BUILD_TOOLS=OFF|ok|-- dlt645-read, dlt645-sim: not built: DLT645_BUILD_TOOLS is OFF
-DDLT645_PYTHON3=/nonexistent/python3|ok|-- the Python module dlt645: installed on request (--component python3-dlt645); its tests skipped: python3, python3-pytest missing
CASES

# The packages of DLT645_GATEWAY_MISSING, in README and scripts/install-deps.
named=$(perl -0777 -ne 'print "$1\n" while /list\(APPEND DLT645_GATEWAY_MISSING\s+"?([a-z0-9][a-z0-9+.-]*)/g' \
          "$src/CMakeLists.txt" | sort -u)
[ -n "$named" ] || bad "no package names in CMakeLists.txt's DLT645_GATEWAY_MISSING"
prerequisites=$(sed -n '/^## Quick start/,/^```/p' "$src/README.md")
for package in $named; do
  echo "$prerequisites" | grep -qF -- "\`$package\`" ||
    bad "README's Quick start does not name $package"
  grep -qE -- "(^|[[:space:](])$package([[:space:])]|\$)" "$src/scripts/install-deps" ||
    bad "scripts/install-deps does not install $package"
done

[ $fail -eq 0 ] && echo "configure summary ok: $n configurations, README names $(echo $named)"
exit $fail
