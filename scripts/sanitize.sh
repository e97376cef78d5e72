#!/usr/bin/env bash
# Runs the tests under the sanitizers:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: every C++ test, then the
#      Python tests marked `sanitize` (pyproject.toml registers the marker)
#      against a module built with the same sanitizers;
#   2. ThreadSanitizer: the C++ tests labelled `threads` (a test source says
#      so in a line "// test-labels: threads"), those also labelled `stress`
#      ten times over.
# Any sanitizer report fails the run (UBSan does not recover, TSan and ASan
# halt on the first error).
#
#   bash scripts/sanitize.sh            # both
#   bash scripts/sanitize.sh address    # only 1
#   bash scripts/sanitize.sh thread     # only 2
# Set VINTREL_BUILD_PREFIX to put the builds elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

what=${1:-all}
prefix=${VINTREL_BUILD_PREFIX:-build/}
jobs=$(nproc)

run_address() {
  local build="${prefix}asan"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINTREL_SANITIZE=address,undefined \
    -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=ON -DVINTREL_BUILD_VIEWER=OFF
  cmake --build "$build" -j "$jobs"

  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"

  # The interpreter is not built with ASan: the runtime must be loaded first
  # (with libstdc++, so that ASan sees its allocations from the start), and
  # Python's own allocator is turned off so that ASan sees every object.
  # Leak checking is off for this run only: the interpreter keeps its
  # globals until exit and reports them as leaks; the C++ tests above check
  # the library's own leaks.
  local preload module_dir python
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  module_dir=$(cd "$build" && pwd)
  # The interpreter itself, not a wrapper script that would run under ASan too.
  python=$(python3 -c "import sys; print(sys.executable)")
  run_python() {
    LD_PRELOAD="$preload" PYTHONMALLOC=malloc ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
      PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}" "$python" "$@"
  }
  run_python -c "import vintrel; assert vintrel.__file__.startswith('$module_dir'), vintrel.__file__"
  # --capture=sys: a sanitizer report written to the process's stderr stays
  # visible when it ends the run. The stub-file tests look for the stub beside
  # an installed module, which a build folder is not.
  run_python -m pytest -p no:cacheprovider --capture=sys -m sanitize -k "not stub"
}

run_thread() {
  local build="${prefix}tsan"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINTREL_SANITIZE=thread \
    -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=OFF -DVINTREL_BUILD_VIEWER=OFF
  cmake --build "$build" -j "$jobs" --target vintrel_thread_tests
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp"
  # Every test has CTest's time-out (300 s): a deadlock under TSan ends the
  # run instead of holding it for ever.
  echo "sanitize: tests labelled threads under ThreadSanitizer"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L threads -LE stress
  echo "sanitize: tests labelled stress under ThreadSanitizer (x10)"
  ctest --test-dir "$build" --output-on-failure -L stress --repeat until-fail:10
}

case "$what" in
  all) run_address; run_thread ;;
  address) run_address ;;
  thread) run_thread ;;
  *) echo "usage: $0 [all|address|thread]" >&2; exit 2 ;;
esac
echo "sanitize: all sanitizer runs passed"
