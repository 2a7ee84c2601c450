#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_artifact.sh LIBRARY NM READELF CLASS MACHINE [hard-float]
# Checks the built shared object: its ELF class (ELF32, ELF64) and machine
# (as readelf -h names it), the hard-float calling convention when asked,
# a dynamic symbol table that defines readItem645(int, int, char*, char*)
# under its mangled name and nothing else, no SONAME, and no run-time need
# beyond the C library and the dynamic loader.
lib=$1 nm=$2 readelf=$3 class=$4 machine=$5 abi=${6:-}
fail=0
bad() { echo "$lib: $*"; fail=1; }

header=$("$readelf" -h "$lib")
echo "$header" | grep -Eq "^ *Class: *$class\$" ||
  bad "ELF class is not $class: $(echo "$header" | grep Class:)"
echo "$header" | grep -Eq "^ *Machine: *$machine\$" ||
  bad "machine is not $machine: $(echo "$header" | grep Machine:)"

if [ "$abi" = hard-float ]; then
  "$readelf" -A "$lib" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
    bad "floating-point arguments are not passed in VFP registers"
fi

defined=$("$nm" -D --defined-only "$lib" | awk '{print $NF}')
[ "$defined" = "_Z11readItem645iiPcS_" ] ||
  bad "dynamic symbols defined are not just _Z11readItem645iiPcS_: $defined"

dynamic=$("$readelf" -d "$lib")
echo "$dynamic" | grep -q '(SONAME)' && bad "records a SONAME"

needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case $n in
    libc.so.*|ld-linux*.so.*) ;;
    *) bad "needs more than the C library: $n" ;;
  esac
done
echo "$needed" | grep -q '^libc\.so\.' || bad "libc is not among NEEDED"

[ $fail -eq 0 ] &&
  echo "$lib: $class $machine${abi:+ $abi}; exports $defined; NEEDED: $(echo $needed)"
exit $fail
