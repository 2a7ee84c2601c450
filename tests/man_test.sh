#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# man_test.sh SOURCE_DIR EMULATOR [PAGE=PROGRAM]...
# Renders every manual page of man/ as man and lintian do, any warning of
# groff or man a failure; checks each has its NAME and SYNOPSIS; and that
# the pages follow the programs: each long option that PROGRAM --help
# prints appears in PAGE, and dlt645-gateway.toml(5) names every key the
# gateway's configuration takes (gateway/config/config.cpp); and that every
# function include/dlt645api.h exports has a page of section 3.
set -eu
src=$1 emulator=$2
shift 2
fail=0
bad() { echo "man: $*"; fail=1; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT

pages=$(ls "$src"/man/*.[1-8])
[ -n "$pages" ] || { echo "man: no pages in $src/man"; exit 1; }
for page in $pages; do
  name=$(basename "$page")
  groff -man -ww -z -Tutf8 "$page" 2>"$err" || bad "$name: groff failed"
  [ ! -s "$err" ] || bad "$name: groff: $(cat "$err")"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
    >/dev/null 2>"$err" || bad "$name: man failed"
  [ ! -s "$err" ] || bad "$name: man: $(cat "$err")"
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || bad "$name: no $section section"
  done
  # The header names the page as its file does.
  title=$(sed -n 's/^\.TH \([^ ]*\) \([0-9]\).*/\1.\2/p' "$page" | sed 's/\\-/-/g' |
          tr '[:upper:]' '[:lower:]')
  [ "$title" = "$name" ] || bad "$name: .TH names $title"
done

for pair in "$@"; do
  page=$src/man/${pair%%=*} program=${pair#*=}
  # shellcheck disable=SC2086
  help=$($emulator "$program" --help) || bad "$program --help failed"
  options=$(echo "$help" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
  [ -n "$options" ] || bad "$program --help names no option"
  for option in $options; do
    grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" "$page" ||
      bad "$(basename "$page"): $option of $(basename "$program") --help is not documented"
  done
done

# Every key that gateway/config/config.cpp takes, in the configuration's page.
keys=$(perl -0777 -ne 'while (/OnlyKeys\(\s*\w+,[^,]+,\s*\{([^}]*)\}/g) { print "$1\n" }' \
         "$src/gateway/config/config.cpp" | grep -o '"[a-z0-9_]*"' | tr -d '"' | sort -u)
[ -n "$keys" ] || bad "no keys found in gateway/config/config.cpp"
for key in $keys; do
  case $key in
    mqtt|metrics) pattern="^\\.SH \\[$key\\]\$" ;;
    bus) pattern='^\.SH \[\[bus\]\]$' ;;
    meter) pattern='^\.SH \[\[bus\.meter\]\]$' ;;
    *) pattern="^\\.B $key\$" ;;
  esac
  grep -q "$pattern" "$src/man/dlt645-gateway.toml.5" ||
    bad "dlt645-gateway.toml.5: the key $key is not documented"
done

# Every function the API exports has a page in section 3: its own, or one
# that documents it with others and names it in its NAME section (the
# build installs a link page for each such name, cmake/install.cmake), and
# shows it in its SYNOPSIS.
functions=$(perl -0777 -ne 'print "$1\n" while /DLT645API_EXPORT\b[^;(]*?\b(dlt645_\w+)\s*\(/g' \
              "$src/include/dlt645api.h" | sort -u)
[ -n "$functions" ] || bad "no exported functions found in include/dlt645api.h"
for f in $functions; do
  home=$(for page in "$src"/man/*.3; do
            if sed -n '/^\.SH NAME$/,/^\.SH/p' "$page" | grep -qw -- "$f"; then
              basename "$page"
            fi
          done)
  case $(echo "$home" | grep -c .) in
    0) bad "$f has no manual page (none names it in its NAME section)"; continue ;;
    1) ;;
    *) bad "$f is named by more than one page: $(echo $home)"; continue ;;
  esac
  [ "$home" = "$f.3" ] || [ ! -e "$src/man/$f.3" ] ||
    bad "$f.3 exists but $home names $f"
  sed -n '/^\.SH SYNOPSIS$/,/^\.SH/p' "$src/man/$home" | grep -q -- "$f(" ||
    bad "$home: $f is not in its SYNOPSIS"
done
# A setter refuses while an operation the context started runs: each page
# of a setter says so.
for page in $(grep -l '^\.BI "int dlt645_set_' "$src"/man/*.3); do
  grep -q '^\.B DLT645_EBUSY$' "$page" || bad "$(basename "$page"): a setter's page without DLT645_EBUSY"
done

[ $fail -eq 0 ] && echo "man pages ok: $(echo "$pages" | xargs -n 1 basename | tr '\n' ' ')"
exit $fail
