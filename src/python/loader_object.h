#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/loader_engine.h"

// The Python face of a loader object: a thin owner of a loader_engine. It
// converts arguments and batches; everything else is the engine's.

// One batch as Python sees it. The arrays own their memory through the
// batch buffers they took over, so they outlive the loader.
struct python_batch {
  pybind11::object images;
  pybind11::object heatmaps;  // None without heatmaps
  pybind11::object boxes;     // list of (k, 5) float32 arrays, or None
  pybind11::object labels;    // (N,) int64, or None
  pybind11::list names;
  pybind11::object original_sizes;  // (N, 2) int64: (height, width)
  pybind11::object scales;          // (N, 2) float64: (x, y)
  pybind11::object offsets;         // (N, 2) float64: (x, y)
  std::vector<vintrel::output_mapping> mappings;
  // Per sample of a detection batch: its boxes in output pixels before
  // their truncation, row for row as in `boxes` (original_boxes maps these).
  std::vector<std::vector<vintrel::box_corners>> unrounded_boxes;
  int rows = 0;  // the output's height and width
  int cols = 0;
  std::uint64_t epoch = 0;
  std::size_t index = 0;
  int count = 0;
};

// Converts a prepared batch (GIL held).
python_batch to_python(const vintrel::prepared_batch& batch);

// Batch.original_boxes: rows whose first four columns are corners relative
// to the output (x0 / W, y0 / H, x1 / W, y1 / H), default the sample's own
// boxes, mapped back to pixels of sample `index`'s decoded picture through
// its scale and offset; other columns as they are. The sample's own boxes
// are mapped from their unrounded corners (so they come back exactly, not
// short by the truncation to whole output pixels); given rows as given.
// Raises IndexError for an index outside the batch, ValueError for rows of
// fewer than four columns, and, for classification, when no rows are given.
pybind11::array_t<double> original_boxes(const python_batch& batch, long long index, const pybind11::object& boxes);

// Lets go of `engine` without the GIL when this was the last reference: the
// engine's destructor then joins its threads, and other Python threads
// should not stop for as long as the last samples take.
void release_engine(std::shared_ptr<vintrel::loader_engine>& engine);

// One epoch's iteration: hands out the run's batches until it ends. It holds
// the engine, so an epoch keeps going after the Loader object is gone (as in
// `for batch in Loader(...)`), until close() or the last holder goes.
class python_epoch {
 public:
  python_epoch(std::shared_ptr<vintrel::loader_engine> engine, vintrel::loader_engine::run_handle run,
               std::size_t length)
      : engine_(std::move(engine)), run_(std::move(run)), length_(length) {}
  ~python_epoch() { release_engine(engine_); }
  python_epoch(python_epoch&&) = default;
  // The next batch, waiting without the GIL. StopIteration at the end, and
  // when close() or this thread's own iter() or load_state_dict() ended
  // the epoch; RuntimeError saying so when another thread's iter() or
  // load_state_dict() ended it with batches left.
  python_batch next();
  std::size_t length() const { return length_; }

 private:
  std::shared_ptr<vintrel::loader_engine> engine_;
  vintrel::loader_engine::run_handle run_;
  std::size_t length_;
};

// Registers Loader, Batch, DataWarning and the chain constants.
void register_loader_objects(pybind11::module_& m);
