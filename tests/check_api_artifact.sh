#!/bin/sh
# check_api_artifact.sh LIBRARY HEADER NM READELF CLASS MACHINE [hard-float]
# Checks the built API library: its ELF class and machine, the hard-float
# calling convention when asked, the SONAME libdlt645api.so.1, a dynamic
# symbol table that defines exactly the functions the header declares, each
# under the version DLT645API_1.0, and no run-time need beyond the C
# library and the dynamic loader.
lib=$1 header=$2 nm=$3 readelf=$4 class=$5 machine=$6 abi=${7:-}
fail=0
bad() { echo "$lib: $*"; fail=1; }

header_info=$("$readelf" -h "$lib")
echo "$header_info" | grep -Eq "^ *Class: *$class\$" ||
  bad "ELF class is not $class"
echo "$header_info" | grep -Eq "^ *Machine: *$machine\$" ||
  bad "machine is not $machine"
if [ "$abi" = hard-float ]; then
  "$readelf" -A "$lib" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
    bad "floating-point arguments are not passed in VFP registers"
fi

dynamic=$("$readelf" -d "$lib")
soname=$(echo "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libdlt645api.so.1 ] || bad "SONAME is '$soname'"
for n in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $n in
    libc.so.*|ld-linux*.so.*) ;;
    *) bad "needs more than the C library: $n" ;;
  esac
done

# Every function the header declares, and nothing else, exported with the
# version of this interface.
declared=$(sed -n 's/.*DLT645API_EXPORT[^(]*[ *]\(dlt645_[a-z0-9_]*\)(.*/\1/p' "$header" | sort)
exported=$("$nm" -D --defined-only "$lib" | awk '$3 != "DLT645API_1.0" {print $3}' |
           sed 's/@@DLT645API_1\.0$//' | sort)
unversioned=$("$nm" -D --defined-only "$lib" | awk '{print $3}' |
              grep -v '@@DLT645API_1\.0$' | grep -v '^DLT645API_1\.0$')
[ -n "$declared" ] || bad "no declarations found in $header"
[ "$declared" = "$exported" ] ||
  bad "exports differ from the header: $(echo "$declared" "$exported" | tr ' ' '\n' | sort | uniq -u | tr '\n' ' ')"
[ -z "$unversioned" ] || bad "symbols without the interface version: $unversioned"

[ $fail -eq 0 ] &&
  echo "$lib: $class $machine${abi:+ $abi}; SONAME $soname; $(echo "$exported" | wc -l) functions at DLT645API_1.0"
exit $fail
