#!/usr/bin/env bash
# Configures and builds everything into build/: the extension module lands in
# build/python/, the native test binaries under build/tests/native/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")"
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
