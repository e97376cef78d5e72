#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/loader_engine.h"

// The Python face of a loader object: a thin owner of a loader_engine. It
// converts arguments, states and batches; everything else is the engine's.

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

// The Python Loader: owns its engine; iterators share it so that an epoch
// in progress keeps working after the Loader object itself is gone, until
// close() or until the iterator goes too. Blocking calls release the GIL.
class python_loader {
 public:
  python_loader(std::shared_ptr<const vintrel::dataset> data, vintrel::loader_settings settings);
  // An iterator still holding the engine keeps its epoch going; the last
  // holder's release closes the engine.
  ~python_loader();

  // Ends the previous epoch (joins its threads) and starts the next one.
  python_epoch iterate();
  void close();
  // vintrel::loader_state_value of the engine's state, as Python objects.
  pybind11::dict state_dict();
  // Checked at once (as the augment keyword is); the running epoch, if any,
  // keeps its chain.
  void set_augment(const pybind11::object& augment);
  // Converts `state` and lets the engine check and restore it; ends the
  // running epoch (joins its threads).
  void load_state_dict(const pybind11::object& state);
  // {"epoch": figures, "total": figures}, each as figures_dict gives it
  // (with "fetch" when reports_fetch_). Reads atomic counters only: never
  // waits for the loader's threads.
  pybind11::dict stats();
  // (entry, problem) pairs, names as os.fsdecode gives them.
  pybind11::list bad_samples();

  std::shared_ptr<vintrel::loader_engine> engine_;
  // Whether stats() has the "fetch" figures: a loader over shards, which
  // reads through byte sources. The others' figures keep their shape.
  bool reports_fetch_ = false;
};

// The constructors Python calls: Loader(list_file, class_file, image_dir,
// label_dir, **keywords), Loader.coco, Loader.yolo, Loader.folders and
// Loader.shards. Each
// converts and checks its paths and keywords (keyword_conversion.h), then
// reads the dataset without the GIL, once.
python_loader* make_voc_loader(const pybind11::object& list_file, const pybind11::object& class_file,
                               const pybind11::object& image_dir, const pybind11::object& label_dir,
                               pybind11::kwargs kw);
python_loader* make_coco_loader(const pybind11::object& image_dir, const pybind11::object& annotation_json,
                                bool include_crowd, bool skip_empty, pybind11::kwargs kw);
python_loader* make_yolo_loader(const pybind11::object& image_dir, const pybind11::object& label_dir,
                                const pybind11::object& names_file, pybind11::kwargs kw);
python_loader* make_folders_loader(const pybind11::object& root, pybind11::kwargs kw);
// Loader.shards(source, **keywords): `source` a manifest (a URL ending in
// ".json"), a shard URL or brace pattern, or a list of them. label_type,
// left out, is the manifest's (DETECTION without one); given, it must be
// the manifest's.
python_loader* make_shards_loader(const pybind11::object& source, pybind11::kwargs kw);

// Registers Loader, Batch, DataWarning and the chain constants.
void register_loader_objects(pybind11::module_& m);
