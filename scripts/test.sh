#!/usr/bin/env bash
# Installs what is missing, builds, and runs every C++ and Python test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=OFF
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 -m pytest

# The sanitizer builds (ASan+UBSan over the C++ and module tests, TSan over
# the pipeline) and a bounded run of every fuzzer, one minute each.
bash scripts/sanitize.sh
FUZZ_SECONDS=60 bash scripts/fuzz.sh
