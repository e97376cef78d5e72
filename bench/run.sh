#!/usr/bin/env bash
# The side-by-side benchmark: vintrel against a torch DataLoader peer and the
# decode+normalise+resize work floor, on the sample dataset.
#
#   bash bench/run.sh [--runs N] [--no-install] [--data DIR] [--calls N]
#
# Installs torch for the peer (bench/setup.sh), generates the sample dataset
# (data/sample) when it is absent, installs the module from this tree (so
# the figures are this tree's; --no-install keeps the installed one), builds
# the floor program and prints the table; figures go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

install=1
args=()
for arg in "$@"; do
  if [ "$arg" = "--no-install" ]; then install=0; else args+=("$arg"); fi
done

bash scripts/setup.sh
bash bench/setup.sh

# Leaves a complete set with the same arguments alone.
python3 tools/make_sample_data.py --quiet

if [ "$install" = 1 ]; then
  echo "bench: installing the vintrel module from this tree"
  python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
fi

build=build/bench
cmake -S . -B "$build" -G Ninja -DVINTREL_BUILD_BENCH=ON -DVINTREL_BUILD_PYTHON=OFF \
  -DVINTREL_BUILD_VIEWER=OFF -DVINTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vintrel-bench-floor >/dev/null

python3 bench/bench.py --floor "$build/bench/vintrel-bench-floor" "${args[@]}"
