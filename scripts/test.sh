#!/usr/bin/env bash
# The whole test suite on a new or a prepared machine: set-up, build, the
# Python tests against the freshly built module, then the native tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Coroutine shapes g++ 12 compiles wrongly fail the run before anything is built.
"${PYTHON:-python3}" scripts/check_coroutines.py
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
status=0
"${PYTHON:-python3}" -m pytest -q tests/py "$@" || status=$?
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" || status=$?
exit $status
