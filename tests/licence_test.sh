#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# licence_test.sh SOURCE_DIR
# The tree can be shipped: LICENSE holds the Apache License 2.0, and every
# source file (code, build files, scripts, manual pages, the status page)
# says so in an SPDX line within its first three lines, where tools that
# scan a tree (reuse, scancode, a packager's licensecheck) look for it.
set -eu
src=$1
cd "$src"

status=0
if ! grep -q 'Apache License' LICENSE 2>/dev/null ||
   ! grep -q 'Version 2.0, January 2004' LICENSE; then
  echo "LICENSE: not the Apache License 2.0" >&2
  status=1
fi

if [ -d .git ] || [ -f .git ]; then
  list() { git ls-files; }
else
  list() { find . -type f ! -path './build/*' | sed 's|^\./||'; }
fi

checked=0
for f in $(list); do
  case $f in
    fuzz/corpus/*) continue ;;
    *.c | *.cpp | *.h | *.map | *.py | *.sh | *.cmake | *.in | *.html | \
    */CMakeLists.txt | CMakeLists.txt | man/*.[1-8] | \
    scripts/* | .ci/run | cmake/deb/build-debs | \
    cmake/deb/*.postinst | cmake/deb/*.prerm | cmake/deb/*.postrm) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0'; then
    echo "$f: no SPDX-License-Identifier: Apache-2.0 line at the top" >&2
    status=1
  fi
done
# A tree from which the listing found nothing is not a pass.
if [ "$checked" -lt 100 ]; then
  echo "only $checked source files found in $src" >&2
  status=1
fi
[ "$status" = 0 ] && echo "LICENSE and $checked source files: Apache-2.0"
exit $status
