#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# completion_test.sh SOURCE_DIR PROGRAM...
# Sources the bash completion of each PROGRAM (a path to the program built)
# from SOURCE_DIR/completions/bash with Debian's bash-completion, as an
# interactive shell would, and checks what it offers for a table of command
# lines (the programs' folders first on PATH, so that dlt645-read --list is
# the one built). Then, against each program's
# --help, that the completion offers every long option it prints and none
# it does not, so that the two cannot drift apart.
set -u
src=$1
shift
fail=0
bad() { echo "completion: $*"; fail=1; }

lib=/usr/share/bash-completion/bash_completion
[ -r "$lib" ] || { echo "completion: $lib missing: install bash-completion (sudo scripts/install-deps)"; exit 1; }
# shellcheck disable=SC1090
. "$lib"
programs=()
for path in "$@"; do
  program=$(basename "$path")
  programs+=("$program")
  PATH=$(cd "$(dirname "$path")" && pwd):$PATH
  file=$src/completions/bash/$program
  [ -r "$file" ] || { echo "completion: no $file"; exit 1; }
  # shellcheck disable=SC1090
  . "$file"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# compopt acts on readline's completion only: here it says what it was asked,
# "(nospace)" among the words offered when a word is to be left open.
compopt() {
  case " $* " in *" -o nospace "*) nospace=yes ;; esac
}

# What the completion offers for LINE, cursor at its end, sorted, one a
# line, with "(nospace)" as above. COMP_WORDS is split as readline does:
# on blanks, and the runs of COMP_WORDBREAKS' ':' and '=' made words of
# their own.
offers() {
  local line=$1 program=${1%% *} function
  function=$(complete -p "$program" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  [ -n "$function" ] || { echo "NO-COMPLETION"; return; }
  COMP_LINE=$line COMP_POINT=${#line}
  mapfile -t COMP_WORDS < <(printf '%s' "$line" | perl -ne '
    my @w = split / +/, $_, -1;
    print join("\n", map { length($_) ? /[:=]+|[^:=]+/g : ("") } @w), "\n"')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=() nospace=
  "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  { printf '%s\n' "${COMPREPLY[@]}"; [ -z "$nospace" ] || echo "(nospace)"; } |
    sed '/^$/d' | LC_ALL=C sort -u
}

# Command line | how: is (exactly these), has (at least these), not (none
# of these) | words. A trailing blank in the line is a new, empty word.
mkdir -p "$work/dir/conf.d"
: >"$work/dir/meters.toml"
cd "$work/dir" || exit 1
while IFS='|' read -r line how want; do
  [ -n "$line" ] || continue
  got=$(offers "$line")
  case $how in
    is) [ "$got" = "$(printf '%s\n' $want | LC_ALL=C sort -u)" ] ||
          bad "'$line': offers '$(echo $got)', not '$want'" ;;
    has) for w in $want; do
           grep -qxF -- "$w" <<<"$got" || bad "'$line': '$w' not among '$(echo $got | cut -c1-200)'"
         done ;;
    not) for w in $want; do
           grep -qxF -- "$w" <<<"$got" && bad "'$line': offers '$w'"
         done ;;
  esac
done <<'EOF_CASES'
dlt645-read --parity |is|E N O
dlt645-read --parity=|is|E N O
dlt645-read --edition |is|1997 2007
dlt645-read -b 96|is|9600
dlt645-read -d |has|tcp:// listen:// /dev/tty
dlt645-read --device tc|is|tcp:// (nospace)
dlt645-read -d li|is|listen:// (nospace)
dlt645-read -d tcp:|is|// (nospace)
dlt645-read -d tcp://10.0.0.7:|is|
dlt645-read --re|is|--registration --retries
dlt645-read --timeout |is|
dlt645-read -a |is|
dlt645-read -d /dev/ttyS0 volt|has|voltage voltage-a voltage-b voltage-c
dlt645-read -d /dev/ttyS0 al|is|all
dlt645-read --edition 1997 -d /dev/ttyS0 volt|has|voltage-a voltage-b voltage-c
dlt645-read --edition 1997 -d /dev/ttyS0 |not|all energy-combined
dlt645-read --edition=1997 -d /dev/ttyS0 energy-c|is|
dlt645-read -d /dev/ttyS0 voltage-a fre|is|frequency
dlt645-sim --edition |is|1997 2007
dlt645-sim --fault |is|abnormal bad-end bad-sum cut echo junk noise silence stale
dlt645-sim --fault cut,s|is|cut,silence cut,stale
dlt645-sim --fault cut,si|is|cut,silence (nospace)
dlt645-sim --fault=cut,bad-sum,|not|cut,bad-sum,cut cut,bad-sum,bad-sum
dlt645-sim --fault=cut,bad-sum,|has|cut,bad-sum,stale cut,bad-sum,bad-end
dlt645-sim --heartbeat-|is|--heartbeat-every
dlt645-sim --set |is|
dlt645-sim --baud 12|is|1200
dlt645-gateway -c |has|meters.toml conf.d
dlt645-gateway --config=me|is|meters.toml
dlt645-gateway --c|is|--check --config
dlt645-gateway -v --ver|is|--verbose --version
EOF_CASES

# The options of --help, and those the completion offers for "--".
for program in "${programs[@]}"; do
  help=$("$program" --help) || { bad "$program --help failed"; continue; }
  from_help=$(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | LC_ALL=C sort -u)
  offered=$(offers "$program --")
  [ -n "$from_help" ] || bad "$program --help names no option"
  missing=$(LC_ALL=C comm -23 <(echo "$from_help") <(echo "$offered"))
  extra=$(LC_ALL=C comm -13 <(echo "$from_help") <(echo "$offered"))
  [ -z "$missing" ] || bad "$program: --help has $(echo $missing), the completion does not offer it"
  [ -z "$extra" ] || bad "$program: the completion offers $(echo $extra), which --help does not name"
done

[ $fail -eq 0 ] && echo "completion ok: ${programs[*]}"
exit $fail
