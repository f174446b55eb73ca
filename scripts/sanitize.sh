#!/usr/bin/env bash
# Builds the module and the native tests with clang-16 under a sanitizer and
# runs ctest and pytest against that build:
#   scripts/sanitize.sh asan [pytest args...]   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh tsan [pytest args...]   ThreadSanitizer (build-tsan/)
#   scripts/sanitize.sh clang                   no sanitizer, native suites only (build-clang/)
# clang-16 is installed on first use (CI does not run this). Reports land in
# <build dir>/sanitizer-logs/; the run fails when a test fails or a report
# was written. SANITIZE_SKIP_PYTEST=1 / SANITIZE_SKIP_CTEST=1 run one half
# (the latter builds only the modules); SANITIZE_PYTEST_PATHS="tests/py/a.py ..."
# runs only those test files;
# SANITIZE_ONLY="rt;json;..." builds only those folders (and their native
# tests) into build-<mode>-only/, without the module (no pytest then);
# SANITIZE_SUITES="splitters graph ..." builds and runs only the native
# suites of those tests/native/ folders, one after another, in build-<mode>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-}
shift || true
case "$MODE" in
  asan) FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"; RT=asan ;;
  tsan) FLAGS="-fsanitize=thread -fno-omit-frame-pointer"; RT=tsan ;;
  clang) FLAGS=""; RT="" ;;
  *) echo "usage: $0 asan|tsan|clang [pytest args...]" >&2; exit 2 ;;
esac
ONLY=${SANITIZE_ONLY:-}
BUILD_DIR=${BUILD_DIR:-build-$MODE${ONLY:+-only}}
JOBS=${JOBS:-3}

if ! command -v clang++-16 >/dev/null; then
  SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q clang-16 libclang-rt-16-dev
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # -O1 keeps the sanitized run fast enough; line tables name the frames at
  # a fraction of the build time full debug info takes.
  # A build type of its own, since the project pins the flags of the usual ones.
  OPT=$([ "$MODE" = clang ] && echo "-O2" || echo "-O1 -gline-tables-only")
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS_SANITIZE="$OPT" -DCMAKE_C_FLAGS_SANITIZE="$OPT" \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$FLAGS" \
    -DQV_SANITIZE_IGNORELIST="$([ "$MODE" = asan ] && echo "$PWD/scripts/sanitizers/asan.ignorelist")" \
    -DQV_BUILD_BENCH=OFF -DQV_ONLY="$ONLY" -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")"
fi
LOGS="$ROOT/$BUILD_DIR/sanitizer-logs"
# Each run clears only its own reports (a suite run its suites' folders, a
# whole run the files at the top), so a suite run can go beside a whole run.
mkdir -p "$LOGS"
[ -n "${SANITIZE_SUITES:-}" ] || find "$LOGS" -maxdepth 1 -type f -delete
SUPP="$ROOT/scripts/sanitizers"
# oneTBB's scheduler is not instrumented, so under ThreadSanitizer every
# hand-off between its workers looks like a race. It sizes its pool from the
# affinity mask: one CPU runs each parallel loop on its caller, while the
# runtime's threads (at least two) still interleave.
PIN=()
[ "$MODE" = tsan ] && PIN=(taskset -c "$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')")
set_options() {  # <log prefix>
  ASAN_BASE="log_path=$1:abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1:check_initialization_order=1"
  # Leaks are checked in the native suites; the interpreter's own would drown
  # the pytest leg, so there they are off.
  export ASAN_OPTIONS="$ASAN_BASE:detect_leaks=1"
  export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="log_path=$1:print_stacktrace=1:halt_on_error=1:suppressions=$SUPP/ubsan.supp"
  export TSAN_OPTIONS="log_path=$1:halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$SUPP/tsan.supp"
}
set_options "$LOGS/report"
# A bounded test's child stopped at its memory cap (tests/py/bounded.py) is
# the limit doing its job, not a fault: such files are set aside and counted.
CAPS="$ROOT/$BUILD_DIR/sanitizer-caps"
rm -rf "$CAPS"
set_aside_cap_stops() {
  { grep -rlZ "AddressSanitizer: hard rss limit exhausted" "$LOGS" 2>/dev/null || true; } |
    while IFS= read -r -d '' f; do mkdir -p "$CAPS"; mv "$f" "$CAPS/"; done
  [ -d "$CAPS" ] && echo "$(find "$CAPS" -type f | wc -l) child(ren) stopped at their memory cap" >&2
  return 0
}

if [ -n "${SANITIZE_SUITES:-}" ]; then
  # Native suites one at a time in the full build tree, each run as soon as it
  # links, its reports under sanitizer-logs/<suite>/: on a loaded machine a
  # part of the tree is covered early and what the suites built is reused by
  # a later whole build.
  status=0
  for suite in $SANITIZE_SUITES; do
    rm -rf "$LOGS/$suite"
    mkdir -p "$LOGS/$suite"
    set_options "$LOGS/$suite/report"
    if ! cmake --build "$BUILD_DIR" -j "$JOBS" --target "tests/native/$suite/all" -- -k 0; then
      echo "== $suite: did not build" >&2; status=1; continue
    fi
    "${PIN[@]}" ctest --test-dir "$BUILD_DIR/tests/native/$suite" --output-on-failure -j "$JOBS" --timeout 1800 || status=1
    echo "== $suite: $(find "$LOGS/$suite" -type f | wc -l) report file(s)" >&2
  done
  set_aside_cap_stops
  dirs=()
  for suite in $SANITIZE_SUITES; do dirs+=("$LOGS/$suite"); done
  reports=$(find "${dirs[@]}" -type f | wc -l)
  [ "$reports" -gt 0 ] && { grep -rh "^SUMMARY:" "${dirs[@]}" | sort | uniq -c | sort -rn >&2 || true; status=1; }
  exit $status
fi

# Keep going past a target that fails to build: the suites that did build
# still run, and the run fails at the end.
build_status=0
# Without ctest only the modules pytest imports are needed.
TARGETS=$([ "${SANITIZE_SKIP_CTEST:-0}" = 1 ] && [ -z "$ONLY" ] && echo "--target quorvane quorvane_probe" || true)
cmake --build "$BUILD_DIR" -j "$JOBS" $TARGETS -- -k 0 || build_status=$?
status=$build_status

if [ "${SANITIZE_SKIP_CTEST:-0}" != 1 ]; then
  "${PIN[@]}" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 1800 || status=$?
fi

if [ -n "$RT" ] && [ -z "$ONLY" ] && [ "${SANITIZE_SKIP_PYTEST:-0}" != 1 ]; then
  # The interpreter is not instrumented: the sanitizer's runtime is loaded
  # first, and Python allocates through malloc so every block is tracked.
  RUNTIME=$(clang++-16 -print-file-name="libclang_rt.$RT-x86_64.so")
  [ -f "$RUNTIME" ] || { echo "no $RT runtime at $RUNTIME" >&2; exit 1; }
  (
    export LD_PRELOAD="$RUNTIME"
    export PYTHONMALLOC=malloc
    # pytrec_eval (an oracle the suite compares against) frees with free()
    # what it allocated with new; the native suites still check that for us.
    export ASAN_OPTIONS="$ASAN_BASE:detect_leaks=0:alloc_dealloc_mismatch=0"
    export PYTHONPATH="$ROOT/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
    "${PIN[@]}" "${PYTHON:-python3}" -m pytest -q -p no:cacheprovider ${SANITIZE_PYTEST_PATHS:-tests/py} "$@"
  ) || status=$?
fi

set_aside_cap_stops
reports=$(find "$LOGS" -maxdepth 1 -type f | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "$reports sanitizer report file(s) in $LOGS:" >&2
  grep -h "^SUMMARY:" "$LOGS"/report.* | sort | uniq -c | sort -rn >&2 || true
  status=1
fi
exit $status
