#!/usr/bin/env bash
# Set-up, build, then the demonstration in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
export PYTHONPATH="$PWD/${BUILD_DIR:-build}/python${PYTHONPATH:+:$PYTHONPATH}"
exec "${PYTHON:-python3}" examples/demo.py "$@"
