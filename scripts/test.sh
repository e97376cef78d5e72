#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests, the
# pytest suite, the aarch64 compile check, the clang thread-safety build, the
# sanitizer builds and bounded fuzzer runs. CI runs this.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

# Builds the C++ core and its tests, runs them through CTest, installs the
# module (pip install . when it is missing or older than its sources) and
# runs pytest, the slow cases included.
bash scripts/quick_test.sh --all
bash scripts/cross_check.sh  # every source compiles for aarch64 too
bash scripts/thread_safety.sh  # clang proves the lock annotations

# The sanitizer builds (ASan+UBSan over the C++ and module tests, TSan over
# the pipeline) and the reproducible fuzzer runs: seeds, past findings and a
# fixed number of mutations from a fixed seed per harness.
bash scripts/sanitize.sh
bash scripts/fuzz.sh --ci
