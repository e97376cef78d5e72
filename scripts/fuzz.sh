#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (address and undefined
# behaviour sanitizers on, coverage feedback in the whole core) and runs each
# for a bounded time from the seed corpus.
#
#   bash scripts/fuzz.sh               # every harness, 60 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh voc_reader_fuzz
#
# Harnesses: voc_reader_fuzz (annotation files with a class map),
# index_files_fuzz (list and class-name files, entries used in batches),
# image_header_fuzz (the header reader that guards decoding, checked against
# OpenCV's decoder), coco_reader_fuzz (COCO annotation text, read with both
# option sets), yolo_lines_fuzz (YOLO label text and its pixel boxes). New
# inputs are kept in build/fuzz/corpus/<harness>; a crash leaves its input
# as build/fuzz/artifacts/<harness>/crash-*, to be replayed with:
# build/fuzz/fuzz/<harness> <that file>.
# Set VINTREL_BUILD_PREFIX to put the build elsewhere (default "build/").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build="${VINTREL_BUILD_PREFIX:-build/}fuzz"
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(voc_reader_fuzz index_files_fuzz image_header_fuzz coco_reader_fuzz yolo_lines_fuzz)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVINTREL_BUILD_FUZZERS=ON -DVINTREL_BUILD_TESTS=OFF -DVINTREL_BUILD_PYTHON=OFF -DVINTREL_BUILD_VIEWER=OFF
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]}"

# Seeds: the committed text files, and images made on the spot (binary files
# stay out of the repository).
mkdir -p "$build/corpus/voc_reader_fuzz" "$build/corpus/index_files_fuzz" "$build/corpus/image_header_fuzz" \
  "$build/corpus/coco_reader_fuzz" "$build/corpus/yolo_lines_fuzz"
cp fuzz/corpus/voc/* "$build/corpus/voc_reader_fuzz/"
cp fuzz/corpus/index/* "$build/corpus/index_files_fuzz/"
cp fuzz/corpus/coco/* "$build/corpus/coco_reader_fuzz/"
cp fuzz/corpus/yolo/* "$build/corpus/yolo_lines_fuzz/"
python3 fuzz/make_image_seeds.py "$build/corpus/image_header_fuzz"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for harness in "${harnesses[@]}"; do
  dict=()
  [ "$harness" = voc_reader_fuzz ] && dict=(-dict=fuzz/voc.dict)
  [ "$harness" = coco_reader_fuzz ] && dict=(-dict=fuzz/coco.dict)
  artifacts="$build/artifacts/$harness"
  mkdir -p "$artifacts"
  echo "fuzz: $harness for ${seconds} s"
  # OpenCV's decoders report broken images on stderr by the thousand: the
  # harness's own output goes to a log, and only its last lines are shown.
  log="$build/$harness.log"
  if "$build/fuzz/$harness" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$build/corpus/$harness" >"$log" 2>&1; then
    grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added)" "$log" || tail -n 3 "$log"
  else
    status=1
    echo "fuzz: $harness FAILED; its log ends:"
    tail -n 60 "$log"
  fi
done
exit $status
