#!/usr/bin/env bash
# The fast loop while working on vintrel: builds the C++ core and its
# GoogleTest programs incrementally, runs them through CTest, installs the
# module when it is missing or older than its sources
# (scripts/install_module.sh) and runs the pytest cases not marked `slow`
# (statistical tests with thousands of draws, subprocess-heavy lifecycle
# tables, the examples, the benchmark-peer checks: pyproject.toml lists the
# marker). No set-up, no sanitizers, no fuzzers: scripts/test.sh (what CI
# runs) adds those around this, and runs the slow cases too (--all).
#
#   bash scripts/quick_test.sh [--all] [PYTEST ARGUMENTS]     e.g. -x -k loader
# Set VINTREL_BUILD_PREFIX to put the build elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

select=(-m "not slow")
if [ "${1:-}" = --all ]; then
  select=()
  shift
fi

build="${VINTREL_BUILD_PREFIX:-build/}tests"
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=OFF
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

bash scripts/install_module.sh
python3 -m pytest "${select[@]}" "$@"
