#!/usr/bin/env bash
# The side-by-side benchmark: vintrel's Loader and module functions against a
# thread-pool peer, a torch DataLoader peer and the decode-and-resize limit,
# on the sample dataset.
#
#   bash bench/run.sh [--runs N] [--rows a,b] [--installed] [--no-coco] [--data DIR]
#
# Installs torch for the peers (bench/setup.sh), generates the sample dataset
# (data/sample) when it is absent, builds the module and the limit program
# from this tree in build/bench and measures that module (so the figures are
# this tree's, and the module installed for others is left alone;
# --installed measures the importable installed module instead), then
# prints the table; figures and the chart go to bench/results/. Last, it
# times COCO annotation parsing against json.load (skipped with --no-coco).
set -euo pipefail
cd "$(dirname "$0")/.."

installed=0
coco=1
args=()
for arg in "$@"; do
  case "$arg" in
    --installed) installed=1 ;;
    --no-coco) coco=0 ;;
    *) args+=("$arg") ;;
  esac
done

bash scripts/setup.sh
bash bench/setup.sh
if [ "$installed" = 1 ]; then bash scripts/install_module.sh; fi

# Leaves a complete set with the same arguments alone.
python3 tools/make_sample_data.py --quiet

build=build/bench
targets=(vintrel-bench-floor vintrel-bench-coco)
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

# COCO annotation parsing: open_coco against json.load on a COCO-sized split
# (generated once into build/coco-bench; --no-coco skips it).
if [ "$coco" = 1 ]; then
  python3 bench/coco_bench.py --program "$build/bench/vintrel-bench-coco"
fi
