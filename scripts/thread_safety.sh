#!/usr/bin/env bash
# Checks the lock annotations (GUARDED_BY, REQUIRES, ... from
# include/core/thread_annotations.h): builds the core library and the C++
# tests with clang and -Wthread-safety -Werror=thread-safety
# (VINTREL_THREAD_SAFETY=ON), so a guarded member read or written without
# its lock, a function called without the lock it REQUIRES, or a lock left
# held fails the build, naming the member and the lock. Nothing is run: the
# analysis is done when the build succeeds. CI runs it from scripts/test.sh.
#
#   bash scripts/thread_safety.sh
# Set VINTREL_BUILD_PREFIX to put the build elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=${CLANGXX:-clang++}
if ! command -v "$compiler" >/dev/null; then
  echo "thread_safety: $compiler is missing (Debian package clang, see scripts/setup.sh)" >&2
  exit 1
fi
build="${VINTREL_BUILD_PREFIX:-build/}thread-safety"
start=$(date +%s)
# The analysis runs in the compiler's front end: the code it would make is
# never run, so it is made without optimisation or debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DVINTREL_THREAD_SAFETY=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DVINTREL_BUILD_TESTS=ON -DVINTREL_BUILD_PYTHON=OFF -DVINTREL_BUILD_VIEWER=OFF
# Every test program links vintrel_core: building them all builds both.
cmake --build "$build" -j "$(nproc)"
echo "thread_safety: the core and the tests build with -Wthread-safety -Werror=thread-safety" \
  "($(($(date +%s) - start)) s)"
