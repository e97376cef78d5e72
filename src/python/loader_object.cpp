#include "loader_object.h"

#include <utility>

#include "core/errors.h"
#include "names.h"
#include "pipeline/batch_queue.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// An array of `dtype` over a batch buffer, in `shape`, whose base keeps
// the buffer alive: the batch ring reuses it only once the array is gone.
template <typename T>
py::array share_buffer(const std::shared_ptr<T>& buffer, const py::dtype& dtype, std::vector<py::ssize_t> shape) {
  auto* holder = new std::shared_ptr<T>(buffer);
  py::capsule base(holder, [](void* held) { delete static_cast<std::shared_ptr<T>*>(held); });
  return py::array(dtype, std::move(shape), {}, buffer.get(), base);
}

py::object image_array(const vintrel::prepared_batch& b) {
  const py::ssize_t n = b.count;
  const py::dtype dtype(vintrel::image_dtype_names[static_cast<std::size_t>(b.dtype)]);
  if (b.layout == vintrel::image_layout::nchw) return share_buffer(b.images, dtype, {n, 3, b.rows, b.cols});
  return share_buffer(b.images, dtype, {n, b.rows, b.cols, 3});
}

py::object box_arrays(const vintrel::prepared_batch& b) {
  py::list boxes;
  for (const std::vector<float>& rows : b.boxes) {
    py::array_t<float> array({static_cast<py::ssize_t>(rows.size() / 5), py::ssize_t{5}});
    std::copy(rows.begin(), rows.end(), array.mutable_data());
    boxes.append(array);
  }
  return boxes;
}

// (N, 2) arrays of the per-sample geometry: sizes as (height, width),
// scales and offsets as (x, y).
py::object size_array(const vintrel::prepared_batch& b) {
  py::array_t<std::int64_t> sizes({static_cast<py::ssize_t>(b.original_sizes.size()), py::ssize_t{2}});
  std::int64_t* out = sizes.mutable_data();
  for (const cv::Size& size : b.original_sizes) {
    *out++ = size.height;
    *out++ = size.width;
  }
  return sizes;
}

py::object mapping_array(const vintrel::prepared_batch& b, bool scales) {
  py::array_t<double> values({static_cast<py::ssize_t>(b.mappings.size()), py::ssize_t{2}});
  double* out = values.mutable_data();
  for (const vintrel::output_mapping& m : b.mappings) {
    const std::array<double, 2>& pair = scales ? m.scale : m.offset;
    *out++ = pair[0];
    *out++ = pair[1];
  }
  return values;
}

py::object label_array(const vintrel::prepared_batch& b) {
  py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(b.labels.size()));
  std::copy(b.labels.begin(), b.labels.end(), labels.mutable_data());
  return labels;
}

// Warns once for each of `bad` (vintrel.DataWarning), which it empties
// first: a warning that raises (an "error" filter) leaves none to warn again.
void warn_bad_samples(std::vector<std::pair<std::string, std::string>>& bad) {
  const std::vector<std::pair<std::string, std::string>> warned = std::exchange(bad, {});
  if (warned.empty()) return;
  py::object category = py::module_::import("vintrel").attr("DataWarning");
  for (const auto& [entry, problem] : warned) {
    const py::str text = name_to_python("bad sample left out or replaced: " + vintrel::printable(entry) + ": " + problem);
    // warnings.warn, not PyErr_WarnEx: the text must not be decoded as strict UTF-8.
    py::module_::import("warnings").attr("warn")(text, category, 1);
  }
}

// What next() says when another thread ended its epoch, in Python's words.
std::string ended_elsewhere_message(const vintrel::run_ended_elsewhere& ended) {
  const char* cause = ended.reason == vintrel::run_end::restored ? "load_state_dict()" : "iter(loader)";
  return "this epoch (epoch " + std::to_string(ended.epoch) + ", " + std::to_string(ended.handed_out) + " of " +
         std::to_string(ended.total) + " batches handed out) was ended by " + cause +
         " on another thread; a loader runs one epoch at a time: iterate it from one thread, "
         "or give each thread a loader of its own";
}

}  // namespace

python_batch to_python(const vintrel::prepared_batch& b) {
  python_batch out;
  out.count = b.count;
  out.epoch = b.epoch;
  out.index = b.index;
  out.images = image_array(b);
  out.heatmaps = b.heatmaps ? py::object(share_buffer(b.heatmaps, py::dtype::of<float>(),
                                                     {b.count, 5, b.heat_rows, b.heat_cols}))
                            : py::object(py::none());
  out.boxes = b.label_type == DETECTION ? box_arrays(b) : py::object(py::none());
  out.labels = b.label_type == CLASSIFICATION ? label_array(b) : py::object(py::none());
  out.names = names_to_python(b.names);
  out.original_sizes = size_array(b);
  out.scales = mapping_array(b, true);
  out.offsets = mapping_array(b, false);
  out.mappings = b.mappings;
  out.unrounded_boxes = b.unrounded_boxes;
  out.rows = b.rows;
  out.cols = b.cols;
  return out;
}

py::array_t<double> original_boxes(const python_batch& b, long long index, const py::object& boxes) {
  const long long count = static_cast<long long>(b.mappings.size());
  if (index < -count || index >= count) {
    throw py::index_error("sample " + std::to_string(index) + " is outside the batch of " + std::to_string(count));
  }
  const std::size_t k = static_cast<std::size_t>(index < 0 ? index + count : index);
  py::object given = boxes;
  const bool own = given.is_none();
  if (own) {
    if (b.boxes.is_none()) throw py::value_error("a classification batch has no boxes: give the rows to map");
    given = py::list(b.boxes)[k];
  }
  // A copy in float64, whatever was given.
  py::array_t<double> rows = py::module_::import("numpy").attr("array")(given, "float64");
  if (rows.ndim() != 2 || rows.shape(1) < 4) {
    throw py::value_error("original_boxes takes rows of at least four numbers (x0, y0, x1, y1 relative to the "
                          "output), got an array of shape " + std::string(py::str(py::tuple(rows.attr("shape")))));
  }
  const vintrel::output_mapping& m = b.mappings[k];
  const double side[2] = {static_cast<double>(b.cols), static_cast<double>(b.rows)};
  // The sample's own boxes are whole output pixels: mapped back, each
  // corner would be short by up to 1 / scale picture pixels. Their corners
  // before the truncation map back exactly. (A list element the caller
  // replaced by rows of another count is mapped as it is.)
  const std::vector<vintrel::box_corners>* unrounded =
      own && k < b.unrounded_boxes.size() ? &b.unrounded_boxes[k] : nullptr;
  if (unrounded && static_cast<py::ssize_t>(unrounded->size()) != rows.shape(0)) unrounded = nullptr;
  auto values = rows.mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < values.shape(0); ++r) {
    for (int c = 0; c < 4; ++c) {
      const int axis = c % 2;  // x0, y0, x1, y1
      const double output = unrounded ? (*unrounded)[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]
                                      : values(r, c) * side[axis];
      values(r, c) = (output - m.offset[axis]) / m.scale[axis];
    }
  }
  return rows;
}

void release_engine(std::shared_ptr<vintrel::loader_engine>& engine) {
  if (!engine || engine.use_count() > 1 || PyGILState_Check() == 0) {
    engine.reset();
    return;
  }
  run_without_gil([&] { engine.reset(); });
}

python_batch python_epoch::next() {
  std::shared_ptr<vintrel::prepared_batch> batch;
  std::vector<std::pair<std::string, std::string>> found;
  try {
    // The engine passes over a batch whose samples were all left out; its
    // bad samples warn before the wait goes on.
    wait_without_gil([&] { return engine_->try_next(run_, batch, wait_slice, &found); },
                     [&] { warn_bad_samples(found); });
  } catch (const vintrel::queue_drained&) {
    throw py::stop_iteration();
  } catch (const vintrel::run_ended_elsewhere& ended) {
    throw std::runtime_error(ended_elsewhere_message(ended));
  } catch (const vintrel::data_error&) {
    // A batch that fails (max_bad passed, nothing left to replace with)
    // still warns once for every bad sample it recorded.
    warn_bad_samples(found);
    throw;
  }
  warn_bad_samples(found);
  return to_python(*batch);
}
