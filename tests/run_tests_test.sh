#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# run_tests_test.sh SOURCE_DIR
# Runs SOURCE_DIR/scripts/run-tests with a cmake, a ctest and a
# clang-format of its own first on PATH, which record how they were called
# and fail where a case says, so that nothing is built: the format check
# comes first, every suite runs even after one fails, the end names each
# suite's result and the step that failed, and the exit status is non-zero
# when any failed (or the armhf suite could not run where it is required).
# Then scripts/check-format itself, with the real clang-format, on a small
# tree of its own.
set -u
src=$1
fail=0
bad() { echo "run-tests: $*"; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
# FAIL: calls that fail, by their first words ("ctest --preset default"),
# separated by ";".
for tool in cmake ctest clang-format; do
  cat >"$bin/$tool" <<'EOF'
#!/bin/sh
call="$(basename "$0") $*"
echo "$call" >>"$CALLS"
IFS=';'
for f in $FAIL; do
  case $call in "$f"*) echo "$call: failed as asked" >&2; exit 2 ;; esac
done
exit 0
EOF
  chmod +x "$bin/$tool"
done
# Stand-ins for the cross tools, which the armhf suite needs (the case's
# CROSS chooses them or a name that nothing has).
for tool in fake-arm-g++ fake-qemu-arm; do
  printf '#!/bin/sh\nexit 0\n' >"$bin/$tool"
  chmod +x "$bin/$tool"
done
touch "$work/libmosquitto.so"

# name | FAIL | cross tools there | DLT645_REQUIRE_ARMHF | exit status |
# the results, one suite a line ("suite result", ";" between lines) |
# the last line
cases=(
  "all pass||yes|1|0|format passed;default passed;armhf passed;asan passed;tsan passed;fuzz passed|=== every suite passed; armhf suite passed ==="
  "the first fails its tests, the rest still run|ctest --preset default|yes|0|1|format passed;default FAILED (tests);armhf passed;asan passed;tsan passed;fuzz passed|=== SOME SUITES FAILED; armhf suite passed ==="
  "each step named|cmake --preset armhf;cmake --build --preset tsan|yes|0|1|format passed;default passed;armhf FAILED (configure);asan passed;tsan FAILED (build);fuzz passed|=== SOME SUITES FAILED; armhf suite FAILED (configure) ==="
  "the last fails|ctest --preset fuzz|yes|0|1|format passed;default passed;armhf passed;asan passed;tsan passed;fuzz FAILED (tests)|=== SOME SUITES FAILED; armhf suite passed ==="
  "no cross tools, not required||no|0|0|format passed;default passed;NR;asan passed;tsan passed;fuzz passed|=== every suite passed; armhf suite NR ==="
  "no cross tools, required||no|1|1|format passed;default passed;NR;asan passed;tsan passed;fuzz passed|=== SOME SUITES FAILED; armhf suite NR ==="
  "a file not formatted, every suite still runs|clang-format --dry-run -Werror tools/dlt645_read.cpp|yes|0|1|format FAILED (scripts/check-format names the files);default passed;armhf passed;asan passed;tsan passed;fuzz passed|=== SOME SUITES FAILED; armhf suite passed ==="
)
# The armhf suite's result without the cross tools.
not_run="NOT RUN, missing fake-no-such-arm-g++ (sudo scripts/install-deps)"
for c in "${cases[@]}"; do
  IFS='|' read -r name failing cross require status want last <<<"$c"
  want=${want//NR/armhf $not_run}
  last=${last//NR/$not_run}
  tools="fake-arm-g++ fake-qemu-arm"
  [ "$cross" = yes ] || tools="fake-no-such-arm-g++ fake-qemu-arm"
  : >"$work/calls"
  out=$(PATH="$bin:$PATH" CALLS="$work/calls" FAIL="$failing" \
        DLT645_CROSS_TOOLS="$tools" DLT645_ARMHF_LIBS="$work/libmosquitto.so" \
        DLT645_REQUIRE_ARMHF="$require" DLT645_INSTALL_DEPS=0 \
        "$src/scripts/run-tests" 2>&1)
  got=$?
  [ "$got" = "$status" ] || bad "$name: exit status $got, not $status"
  results=$(printf '%s\n' "$out" | sed -n '/^=== results ===$/,$p' |
            sed '1d;$d' | sed 's/  */ /')
  expected=$(printf '%s\n' "$want" | tr ';' '\n')
  [ "$results" = "$expected" ] ||
    bad "$name: results
$results
not
$expected"
  # The format check before anything is configured, and the file it
  # found named.
  first=$(head -n 1 "$work/calls")
  case $first in
    "clang-format --dry-run -Werror "*) ;;
    *) bad "$name: the format check did not come first, but '$first'" ;;
  esac
  case $failing in
    "clang-format "*)
      printf '%s\n' "$out" | grep -qx "  ${failing##* }" ||
        bad "$name: ${failing##* } not named" ;;
  esac
  got_last=$(printf '%s\n' "$out" | tail -n 1)
  [ "$got_last" = "$last" ] || bad "$name: last line '$got_last', not '$last'"
  # A suite whose configuration failed is neither built nor tested; one that
  # was configured is built, and tested once built.
  for suite in default armhf asan tsan fuzz; do
    configured=$(grep -c "^cmake --preset $suite " "$work/calls")
    built=$(grep -c "^cmake --build --preset $suite " "$work/calls")
    tested=$(grep -c "^ctest --preset $suite\$" "$work/calls")
    expect_c=1 expect_b=1 expect_t=1
    case ";$failing;" in
      *";cmake --preset $suite;"*) expect_b=0 expect_t=0 ;;
      *";cmake --build --preset $suite;"*) expect_t=0 ;;
    esac
    if [ "$suite" = armhf ] && [ "$cross" != yes ]; then
      expect_c=0 expect_b=0 expect_t=0
    fi
    [ "$configured$built$tested" = "$expect_c$expect_b$expect_t" ] ||
      bad "$name: $suite configured/built/tested $configured/$built/$tested times, not $expect_c/$expect_b/$expect_t"
  done
  # Where armhf is required, both builds must have the gateway.
  if [ "$require" = 1 ]; then
    for suite in default armhf; do
      [ "$suite" = armhf ] && [ "$cross" != yes ] && continue
      grep -q "^cmake --preset $suite -DDLT645_WERROR=ON -DDLT645_REQUIRE_GATEWAY=ON\$" "$work/calls" ||
        bad "$name: $suite configured without -DDLT645_REQUIRE_GATEWAY=ON"
    done
  fi
done
# scripts/check-format with the real clang-format: the product folders'
# C++ files, and only those, checked with the tree's own style.
tree=$work/tree
check_tree() {
  local name=$1 status=$2 named=$3 out got
  out=$(PATH="$ORIGINAL_PATH" "$src/scripts/check-format" "$tree" 2>&1)
  got=$?
  [ "$got" = "$status" ] || bad "check-format, $name: exit status $got, not $status: $out"
  if [ -n "$named" ]; then
    printf '%s\n' "$out" | grep -qx "  $named" ||
      bad "check-format, $name: $named not named: $out"
  fi
  [ "$(printf '%s\n' "$out" | grep -c '^  ')" = "$([ -n "$named" ] && echo 1 || echo 0)" ] ||
    bad "check-format, $name: other files named: $out"
}
ORIGINAL_PATH=$PATH
mkdir -p "$tree/src/core" "$tree/gateway/north" "$tree/tests" "$tree/bench"
cp "$src/.clang-format" "$tree/"
formatted='int Twice(int x) { return 2 * x; }'
misformatted='int  Twice( int x ){return 2*x;}'
printf '%s\n' "$formatted" >"$tree/src/core/twice.cpp"
printf '%s\n' "$formatted" >"$tree/gateway/north/twice.h"
printf '%s\n' "$misformatted" >"$tree/tests/twice_test.cpp"
printf '%s\n' "$misformatted" >"$tree/bench/twice_bench.cpp"
printf '%s\n' "$misformatted" >"$tree/src/core/notes.txt"
check_tree "formatted, tests and benchmarks not checked" 0 ""
printf '%s\n' "$misformatted" >"$tree/gateway/north/twice.h"
check_tree "one header in a room of the gateway" 1 gateway/north/twice.h
# Google's style, not clang-format's own: the tree's .clang-format counts.
printf 'int Twice(int x)\n{\n  return 2 * x;\n}\n' >"$tree/gateway/north/twice.h"
check_tree "formatted in another style" 1 gateway/north/twice.h
exit $fail
