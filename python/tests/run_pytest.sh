#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# run_pytest.sh PYTHON TESTS_DIR
# Runs the package's tests with PYTHON -m pytest; skipped (status 77), with
# the reason, where PYTHON or its pytest is missing.
set -eu
py=$1 tests=$2
if [ ! -x "$py" ]; then
  echo "python tests skipped: no Debian python3 (/usr/bin/python3; apt install python3)"
  exit 77
fi
if ! "$py" -c 'import pytest' 2>/dev/null; then
  echo "python tests skipped: $py has no pytest (apt install python3-pytest)"
  exit 77
fi
exec "$py" -m pytest -p no:cacheprovider -q -ra "$tests"
