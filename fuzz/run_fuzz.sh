#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# run_fuzz.sh TARGET SEEDS WORK_CORPUS SECONDS
# Runs a libFuzzer target for SECONDS from the seeds (new inputs go to
# WORK_CORPUS, the seeds stay as they are) and prints its executions.
set -eu
target=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
log=$work.log
status=0
"$target" -max_total_time="$seconds" -max_len=512 -timeout=10 \
  -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' "$log" || true
if [ $status -ne 0 ]; then
  tail -n 60 "$log"
  echo "$(basename "$target"): finding, exit status $status"
  exit 1
fi
echo "$(basename "$target"): no finding in ${seconds}s"
