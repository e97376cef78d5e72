#!/usr/bin/env bash
# Runs the tests under the sanitizers:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: every C++ test, then the
#      Python tests of the module (module, records, pipeline, lifecycle, bad
#      inputs, hardening, and the hand-over of queued batches, whose arrays
#      outlive the records they came from) against a module built with the
#      same sanitizers;
#   2. ThreadSanitizer: the pipeline's stress test, the producer and queue
#      tests and the threaded batch filling.
# Any sanitizer report fails the run (UBSan does not recover, TSan and ASan
# halt on the first error).
#
#   bash scripts/sanitize.sh            # both
#   bash scripts/sanitize.sh address    # only 1
#   bash scripts/sanitize.sh thread     # only 2
# Set VINTREL_BUILD_PREFIX to put the builds elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."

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
  run_python -m pytest -p no:cacheprovider --capture=sys -k "not stub" tests/python/test_module.py \
    tests/python/test_records.py tests/python/test_pipeline.py tests/python/test_lifecycle.py \
    tests/python/test_bad_inputs.py tests/python/test_lifecycle_stress.py tests/python/test_hand_over.py \
    tests/python/test_hardening.py
}

run_thread() {
  local build="${prefix}tsan"
  local targets=(pipeline_stress_test pipeline_producer_test pipeline_prefetch_queue_test batch_data_batch_fill_test)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINTREL_SANITIZE=thread \
    -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=OFF -DVINTREL_BUILD_VIEWER=OFF
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp"
  for target in "${targets[@]}"; do
    local repeat=1
    [ "$target" = pipeline_stress_test ] && repeat=10
    echo "sanitize: $target under ThreadSanitizer (x$repeat)"
    # A deadlock under TSan must end the run, not hold it for ever.
    timeout 600 "$build/tests/$target" --gtest_repeat=$repeat --gtest_brief=1
  done
}

case "$what" in
  all) run_address; run_thread ;;
  address) run_address ;;
  thread) run_thread ;;
  *) echo "usage: $0 [all|address|thread]" >&2; exit 2 ;;
esac
echo "sanitize: all sanitizer runs passed"
