#!/usr/bin/env bash
# The side-by-side benchmark: vintrel's Loader and module functions against a
# thread-pool peer, a torch DataLoader peer and a C++ limit, in a detection
# section on the sample dataset and a classification section on 12 MP and
# on 500 x 375 phone-like photos; Loader.yolo against the YOLO family's own
# loader on the sample dataset's pictures and on the 12 MP photos.
#
#   bash bench/run.sh [--runs N] [--rows a,b] [--sections a,b] [--installed] [--no-coco]
#
# Installs the test level of scripts/setup.sh (torch and Pillow for the
# peers, into .venv) and scripts/requirements/bench.txt (ultralytics, the
# YOLO sections' peer), generates the
# sample dataset (data/sample) and the photos (data/photos-4032x3024,
# data/photos-500x375) when they are absent, builds the module and the limit
# programs from this tree in build/bench and measures that module (so the figures are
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

bash scripts/setup.sh bench
source scripts/venv.sh
if [ "$installed" = 1 ]; then bash scripts/install_module.sh; fi

# Each leaves a complete set with the same arguments alone. The counts keep a
# default run of both sections within about 15 minutes on 2 cores.
python3 tools/make_sample_data.py --quiet
python3 tools/make_sample_data.py --quiet --photos 128 --photo-size 4032x3024
python3 tools/make_sample_data.py --quiet --photos 1024 --photo-size 500x375

build=build/bench
targets=(vintrel-bench-floor vintrel-bench-planned-limit vintrel-bench-coco)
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
python3 bench/bench.py --floor "$build/bench/vintrel-bench-floor" \
  --planned-limit "$build/bench/vintrel-bench-planned-limit" "${args[@]}"

# COCO annotation parsing: open_coco against json.load on a COCO-sized split
# (generated once into build/coco-bench; --no-coco skips it).
if [ "$coco" = 1 ]; then
  python3 bench/coco_bench.py --program "$build/bench/vintrel-bench-coco"
fi
