#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests, the
# pytest suite, the aarch64 compile check, the sanitizer builds and bounded
# fuzzer runs. CI runs this.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Builds the C++ core and its tests, runs them through CTest, installs the
# module (pip install . when it is missing or older than its sources) and
# runs pytest.
bash scripts/quick_test.sh
bash scripts/cross_check.sh  # every source compiles for aarch64 too

# The sanitizer builds (ASan+UBSan over the C++ and module tests, TSan over
# the pipeline) and a bounded run of every fuzzer, one minute each.
bash scripts/sanitize.sh
FUZZ_SECONDS=60 bash scripts/fuzz.sh
