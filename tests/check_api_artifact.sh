#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_api_artifact.sh LIBRARY HEADER VERSION-SCRIPT NM READELF CLASS MACHINE [hard-float]
# Checks the built API library: its ELF class and machine, the hard-float
# calling convention when asked, the SONAME libdlt645api.so.2, a dynamic
# symbol table that defines exactly the functions the header declares, all
# under the one version node DLT645API_2.0 (as the version script beside
# the sources says), and no run-time need beyond the C library and the
# dynamic loader: nothing needed of the C++ runtime or libatomic, and every
# symbol it takes from outside the C library's.
lib=$1 header=$2 map=$3 nm=$4 readelf=$5 class=$6 machine=$7 abi=${8:-}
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
[ "$soname" = libdlt645api.so.2 ] || bad "SONAME is '$soname'"
for n in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $n in
    libc.so.*|ld-linux*.so.*) ;;
    *) bad "needs more than the C library: $n" ;;
  esac
done

# What it takes from elsewhere: the C library's symbols, and the weak
# references every shared object carries.
foreign=$("$nm" -D --undefined-only "$lib" | awk '$1 != "w" && $2 !~ /@GLIBC_[0-9.]*$/ {print $2}')
[ -z "$foreign" ] || bad "takes symbols from outside the C library: $(echo $foreign)"
nodes=$(grep -o '^DLT645API_[0-9.]*' "$map")
[ "$nodes" = DLT645API_2.0 ] || bad "version nodes are '$(echo $nodes)', not DLT645API_2.0"

# Every function the header declares, and nothing else, exported with the
# version of the interface that added it, as the version script says.
declared=$(sed -n 's/.*DLT645API_EXPORT[^(]*[ *]\(dlt645_[a-z0-9_]*\)(.*/\1/p' "$header" | sort)
# name@@VERSION for each function of the version script.
wanted=$(awk '/^DLT645API_[0-9.]* *{/ {v = $1} /^ *dlt645_[a-z0-9_]*;/ {
               sub(/^ */, ""); sub(/;.*/, ""); print $0 "@@" v }' "$map" | sort)
defined=$("$nm" -D --defined-only "$lib" | awk '$3 !~ /^DLT645API_[0-9.]*$/ {print $3}' | sort)
exported=$(echo "$defined" | sed 's/@@DLT645API_[0-9.]*$//' | sort)
[ -n "$declared" ] || bad "no declarations found in $header"
[ "$declared" = "$exported" ] ||
  bad "exports differ from the header: $(echo "$declared" "$exported" | tr ' ' '\n' | sort | uniq -u | tr '\n' ' ')"
[ "$defined" = "$wanted" ] ||
  bad "versions differ from the version script: $(echo "$defined" "$wanted" | tr ' ' '\n' | sort | uniq -u | tr '\n' ' ')"

[ $fail -eq 0 ] &&
  echo "$lib: $class $machine${abi:+ $abi}; SONAME $soname; $(echo "$exported" | wc -l) functions, versioned as $(basename "$map") says"
exit $fail
