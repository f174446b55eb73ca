#!/usr/bin/env bash
# Set-up, build, then the demonstrations in examples/: the tour (demo.py, which
# takes --base-url/--model), then LLM-assisted retrieval, observability and an
# MCP round trip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
export PYTHONPATH="$PWD/${BUILD_DIR:-build}/python${PYTHONPATH:+:$PYTHONPATH}"
PY="${PYTHON:-python3}"
"$PY" examples/demo.py "$@"
"$PY" examples/llm_retrieval_demo.py "$@"
"$PY" examples/observability_demo.py "$@"
"$PY" examples/mcp_demo.py
