#!/usr/bin/env bash
# The side-by-side benchmark: vintrel's Loader and module functions against a
# thread-pool peer, a torch DataLoader peer and the decode-and-resize limit,
# on the sample dataset.
#
#   bash bench/run.sh [--runs N] [--rows a,b] [--installed] [--data DIR]
#
# Installs torch for the peers (bench/setup.sh), generates the sample dataset
# (data/sample) when it is absent, builds the module and the limit program
# from this tree in build/bench and measures that module (so the figures are
# this tree's, and the module installed for others is left alone;
# --installed measures the importable installed module instead), then
# prints the table; figures and the chart go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

installed=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--installed" ]; then installed=1; else args+=("$arg"); fi
done

bash scripts/setup.sh
bash bench/setup.sh

# Leaves a complete set with the same arguments alone.
python3 tools/make_sample_data.py --quiet

build=build/bench
targets=(vintrel-bench-floor)
python_flag=OFF
if [ "$installed" = 0 ]; then
  targets+=(vintrel)
  python_flag=ON
fi
cmake -S . -B "$build" -G Ninja -DVINTREL_BUILD_BENCH=ON -DVINTREL_BUILD_PYTHON="$python_flag" \
  -DVINTREL_BUILD_VIEWER=OFF -DVINTREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "bench: building ${targets[*]} in $build"
if ! cmake --build "$build" --target "${targets[@]}" >"$build/bench-build.log" 2>&1; then
  grep -E "error|FAILED" "$build/bench-build.log" | head -20 >&2
  echo "bench: the build failed; its log is $build/bench-build.log" >&2
  exit 1
fi

if [ "$installed" = 0 ]; then
  export PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}"
fi
python3 bench/bench.py --floor "$build/bench/vintrel-bench-floor" "${args[@]}"
