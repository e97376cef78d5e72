#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (address and undefined
# behaviour sanitizers on, coverage feedback in the whole core) and runs each
# of them, in one of two ways:
#
#   bash scripts/fuzz.sh --ci          # what CI runs: the same inputs every time
#   bash scripts/fuzz.sh               # a search: every harness, 60 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh voc_reader_fuzz
#
# --ci replays the seed corpus (fuzz/corpus, and images made on the spot) and
# every past finding (fuzz/regressions/<harness>/), then runs a fixed number
# of mutations (FUZZ_RUNS; by default 20000, 3000 for index_files_fuzz and
# 6000 for voc_reader_fuzz)
# from a fixed seed (FUZZ_SEED,
# default 1) in a fresh folder: it passes or fails the same way on every
# machine and every day, so it never blocks work on what a random search
# happened to meet. The search keeps what it learns in
# build/fuzz/corpus/<harness> and runs for FUZZ_SECONDS per harness; it is
# for developers, before and after changing a reader.
#
# Harnesses: every fuzz/<name>_fuzz.cpp. voc_reader_fuzz (annotation files
# with a class map), index_files_fuzz (list and class-name files, entries
# used in batches), image_header_fuzz (the header reader that guards
# decoding, checked against OpenCV's decoder), coco_reader_fuzz (COCO
# annotation text, read with both option sets), yolo_lines_fuzz (YOLO label
# text and its pixel boxes), tar_index_fuzz (tar headers, DALI indexes and
# the shards' box JSON). A failure leaves its input as
# build/fuzz/artifacts/<harness>/crash-* (or oom-*, timeout-*), to be
# replayed with build/fuzz/fuzz/<harness> <that file>; once fixed, copy it to
# fuzz/regressions/<harness>/ so that every later CI run replays it.
# Set VINTREL_BUILD_PREFIX to put the build elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

mode=search
if [ "${1:-}" = --ci ]; then
  mode=ci
  shift
fi
seconds=${FUZZ_SECONDS:-60}
# Mutations per harness in --ci: about a minute each on this 2-core machine
# (index_files_fuzz and voc_reader_fuzz write and read files: about 50 and
# 95 runs a second under load, against 1,500 to 7,000 for the COCO reader
# and the image headers).
runs_of() {
  if [ -n "${FUZZ_RUNS:-}" ]; then echo "$FUZZ_RUNS"; return; fi
  case "$1" in
    index_files_fuzz) echo 3000 ;;
    voc_reader_fuzz) echo 6000 ;;
    *) echo 20000 ;;
  esac
}
seed=${FUZZ_SEED:-1}
build="${VINTREL_BUILD_PREFIX:-build/}fuzz"
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVINTREL_BUILD_FUZZERS=ON -DVINTREL_BUILD_TESTS=OFF -DVINTREL_BUILD_PYTHON=OFF -DVINTREL_BUILD_VIEWER=OFF
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]}"

# The committed seeds of a harness (text files), or "" for the image header,
# whose seeds are images made on the spot (binary files stay out of the
# repository).
seed_folder() {
  case "$1" in
    voc_reader_fuzz) echo fuzz/corpus/voc ;;
    index_files_fuzz) echo fuzz/corpus/index ;;
    coco_reader_fuzz) echo fuzz/corpus/coco ;;
    yolo_lines_fuzz) echo fuzz/corpus/yolo ;;
    *) echo "" ;;
  esac
}

# Fills folder $2 with the seeds of harness $1.
write_seeds() {
  mkdir -p "$2"
  local committed
  committed=$(seed_folder "$1")
  if [ -n "$committed" ]; then
    cp "$committed"/* "$2/"
  elif [ "$1" = image_header_fuzz ]; then
    python3 fuzz/make_image_seeds.py "$2" >/dev/null
  elif [ "$1" = tar_index_fuzz ]; then
    python3 fuzz/make_tar_seeds.py "$2"
  fi
}

# The mutations follow what the comparisons in the code saw, pointers among
# them: in CI the harnesses run without address-space randomisation, or the
# same seed takes another path on every run (measured: 513, 535 and 538 new
# inputs in three runs of image_header_fuzz; 542 in each run without it).
run_fixed=()
if [ "$mode" = ci ]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    run_fixed=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: setarch -R is not permitted here; runs may take other paths than elsewhere"
  fi
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for harness in "${harnesses[@]}"; do
  options=(-timeout=20 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1)
  [ "$harness" = voc_reader_fuzz ] && options+=(-dict=fuzz/voc.dict)
  [ "$harness" = coco_reader_fuzz ] && options+=(-dict=fuzz/coco.dict)
  # The images the header harness decodes have at most 2^20 pixels, and
  # each strip or tile buffer at most max_piece_bytes (256 MiB): a larger
  # single allocation means the guard let through what it should refuse.
  [ "$harness" = image_header_fuzz ] && options+=(-malloc_limit_mb=512)
  artifacts="$build/artifacts/$harness"
  mkdir -p "$artifacts"
  options+=(-artifact_prefix="$artifacts/")
  if [ "$mode" = ci ]; then
    # New inputs go to a fresh folder; seeds and findings are only read.
    fresh="$build/ci/$harness/new"
    rm -rf "$build/ci/$harness"
    mkdir -p "$fresh"
    write_seeds "$harness" "$build/ci/$harness/seeds"
    corpora=("$fresh" "$build/ci/$harness/seeds")
    [ -d "fuzz/regressions/$harness" ] && corpora+=("fuzz/regressions/$harness")
    # -reload=0: the corpus is not read again while the run goes on, which
    # would make what it mutates depend on timing.
    runs=$(runs_of "$harness")
    options+=(-seed="$seed" -runs="$runs" -reload=0)
    echo "fuzz: $harness, seed $seed, $runs runs after $(find "${corpora[@]}" -type f | wc -l) seeds and findings"
  else
    corpus="$build/corpus/$harness"
    write_seeds "$harness" "$corpus"
    corpora=("$corpus")
    [ -d "fuzz/regressions/$harness" ] && corpora+=("fuzz/regressions/$harness")
    options+=(-max_total_time="$seconds")
    echo "fuzz: $harness for ${seconds} s"
  fi
  # OpenCV's decoders report broken images on stderr by the thousand: the
  # harness's own output goes to a log, and only its last lines are shown.
  log="$build/$harness.log"
  if "${run_fixed[@]}" "$build/fuzz/$harness" "${options[@]}" "${corpora[@]}" >"$log" 2>&1; then
    grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added)" "$log" || tail -n 3 "$log"
  else
    status=1
    echo "fuzz: $harness FAILED; its log ends:"
    tail -n 60 "$log"
  fi
done
exit $status
