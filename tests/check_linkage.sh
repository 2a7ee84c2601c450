#!/bin/sh
# check_linkage.sh LIBRARY [NM] [READELF]
# Fails unless the library defines exactly readItem645(int, int, char*, char*)
# in its dynamic symbol table, records no SONAME, and needs nothing at run
# time but the C library and the dynamic loader.
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
fail=0

defined=$("$nm" -D --defined-only "$lib" | awk '{print $NF}')
if [ "$defined" != "_Z11readItem645iiPcS_" ]; then
  echo "dynamic symbols defined: expected only _Z11readItem645iiPcS_, got:"
  echo "$defined"
  fail=1
fi

dynamic=$("$readelf" -d "$lib")
if echo "$dynamic" | grep -q '(SONAME)'; then
  echo "the library records a SONAME:"
  echo "$dynamic" | grep '(SONAME)'
  fail=1
fi

needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib_needed in $needed; do
  case $lib_needed in
    libc.so.*|ld-linux*.so.*) ;;
    *) echo "needs more than the C library: $lib_needed"; fail=1 ;;
  esac
done
echo "$needed" | grep -q '^libc\.so\.' || { echo "libc not among NEEDED"; fail=1; }

[ $fail -eq 0 ] && echo "linkage ok: $defined; NEEDED: $(echo $needed)"
exit $fail
