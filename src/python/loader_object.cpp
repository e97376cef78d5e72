#include "loader_object.h"

#include <utility>

#include "core/errors.h"
#include "dataset/coco.h"
#include "dataset/folders.h"
#include "dataset/shards.h"
#include "dataset/visible_boxes.h"
#include "dataset/voc.h"
#include "dataset/yolo.h"
#include "keyword_conversion.h"
#include "loader_conversion.h"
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

python_loader::python_loader(std::shared_ptr<const vintrel::dataset> data, vintrel::loader_settings settings)
    : engine_(std::make_shared<vintrel::loader_engine>(vintrel::with_visible_boxes(std::move(data)),
                                                       std::move(settings))) {}

python_loader::~python_loader() { release_engine(engine_); }

python_epoch python_loader::iterate() {
  // Ends the previous epoch: joins threads.
  vintrel::loader_engine::run_handle run = run_without_gil([&] { return engine_->start_next(); });
  return python_epoch(engine_, std::move(run), engine_->batches_per_epoch());
}

void python_loader::close() {
  run_without_gil([&] { engine_->close(); });
}

py::dict python_loader::state_dict() { return python_of(vintrel::loader_state_value(engine_->state())); }

void python_loader::set_augment(const py::object& augment) { engine_->set_steps(augment_argument(augment)); }

void python_loader::load_state_dict(const py::object& state) {
  const vintrel::state_value saved = state_value_of(state);
  // Ends the running epoch: joins its threads.
  run_without_gil([&] { engine_->restore(saved); });
}

py::dict python_loader::stats() {
  const vintrel::loader_stats& stats = engine_->stats();
  py::dict out;
  out["epoch"] = figures_dict(stats.epoch(), reports_fetch_);
  out["total"] = figures_dict(stats.total(), reports_fetch_);
  return out;
}

py::list python_loader::bad_samples() {
  py::list bad;
  for (const auto& [entry, problem] : engine_->bad_samples()) {
    bad.append(py::make_tuple(name_to_python(entry), name_to_python(problem)));
  }
  return bad;
}

namespace {

// A loader over a dataset that `open` reads (without the GIL, once) from the
// arguments, after the keywords were checked.
template <typename Open>
python_loader* make_loader(py::kwargs kw, vintrel::loader_constructor constructor,
                           vintrel::loader_arguments arguments, Open&& open) {
  py::dict keywords(kw);
  arguments = arguments_from_keywords(keywords, constructor, std::move(arguments));
  std::shared_ptr<const vintrel::dataset> data = run_without_gil([&] { return open(arguments); });
  return new python_loader(std::move(data), std::move(arguments.settings));
}

}  // namespace

python_loader* make_voc_loader(const py::object& list_file, const py::object& class_file,
                               const py::object& image_dir, const py::object& label_dir, py::kwargs kw) {
  py::dict keywords(kw);
  vintrel::voc_paths paths;
  paths.list_file = path_argument(list_file, "list_file");
  paths.class_file = path_argument(class_file, "class_file");
  paths.image_dir = path_argument(image_dir, "image_dir");
  paths.label_dir = path_argument(label_dir, "label_dir");
  vintrel::loader_arguments arguments =
      arguments_from_keywords(keywords, vintrel::voc_constructor, vintrel::default_loader_arguments());
  paths.image_type = arguments.voc.image_type;
  paths.label_postfix = arguments.voc.label_postfix;
  // Reads the list and class files.
  std::shared_ptr<const vintrel::dataset> data =
      run_without_gil([&] { return vintrel::open_voc(paths, arguments.label_type); });
  return new python_loader(std::move(data), std::move(arguments.settings));
}

python_loader* make_coco_loader(const py::object& image_dir, const py::object& annotation_json,
                                bool include_crowd, bool skip_empty, py::kwargs kw) {
  const std::string images = path_argument(image_dir, "image_dir");
  const std::string json = path_argument(annotation_json, "annotation_json");
  vintrel::loader_arguments arguments = vintrel::default_loader_arguments();
  arguments.coco.include_crowd = include_crowd;
  arguments.coco.skip_empty = skip_empty;
  return make_loader(std::move(kw), vintrel::coco_constructor, std::move(arguments),
                     [&](const vintrel::loader_arguments& a) { return vintrel::open_coco(images, json, a.coco); });
}

python_loader* make_yolo_loader(const py::object& image_dir, const py::object& label_dir,
                                const py::object& names_file, py::kwargs kw) {
  const std::string images = path_argument(image_dir, "image_dir");
  const std::string labels = path_argument(label_dir, "label_dir");
  const std::string names = path_argument(names_file, "names_file");
  return make_loader(std::move(kw), vintrel::yolo_constructor, vintrel::default_loader_arguments(),
                     [&](const vintrel::loader_arguments&) { return vintrel::open_yolo(images, labels, names); });
}

python_loader* make_folders_loader(const py::object& root, py::kwargs kw) {
  const std::string folder = path_argument(root, "root");
  vintrel::loader_arguments arguments = vintrel::default_loader_arguments();
  arguments.label_type = CLASSIFICATION;
  return make_loader(std::move(kw), vintrel::folders_constructor, std::move(arguments),
                     [&](const vintrel::loader_arguments&) { return vintrel::open_folders(folder); });
}

namespace {

// The shard URLs `source` names: a str or os.PathLike (a manifest, a shard
// or a brace pattern), or a list or tuple of them.
std::vector<std::string> shard_sources(const py::object& source) {
  std::vector<std::string> urls;
  if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) {
    for (const py::handle& item : source) urls.push_back(path_argument(py::reinterpret_borrow<py::object>(item), "source"));
    if (urls.empty()) throw py::value_error("Loader.shards: source is an empty list of shards");
  } else {
    urls.push_back(path_argument(source, "source"));
  }
  return urls;
}

bool names_a_manifest(const std::vector<std::string>& urls) {
  const std::string ending = ".json";
  return urls.size() == 1 && urls[0].size() > ending.size() &&
         urls[0].compare(urls[0].size() - ending.size(), ending.size(), ending) == 0;
}

// Says once that the shards were indexed at opening, for want of a manifest.
void warn_indexed_without_manifest(std::size_t shards, std::size_t samples) {
  const std::string text = "Loader.shards: no manifest, so the " + std::to_string(shards) +
                           " shard(s) were indexed now (" + std::to_string(samples) +
                           " samples, every header read); with the manifest vintrel.pack writes, a loader "
                           "reads nothing before its first batch";
  py::module_::import("warnings").attr("warn")(text, py::module_::import("vintrel").attr("DataWarning"), 1);
}

// A shard loader's figures tell what it fetched.
python_loader* with_fetch_figures(python_loader* loader) {
  loader->reports_fetch_ = true;
  return loader;
}

}  // namespace

python_loader* make_shards_loader(const py::object& source, py::kwargs kw) {
  py::dict keywords(kw);
  std::vector<std::string> urls = shard_sources(source);
  const bool type_given = keywords.contains("label_type");
  vintrel::loader_arguments arguments = vintrel::default_loader_arguments();
  if (names_a_manifest(urls)) {
    // The manifest is read first (one small file): its label type is the
    // loader's, and the keywords are checked against it.
    std::shared_ptr<const vintrel::dataset> data =
        run_without_gil([&] { return vintrel::open_shard_manifest(urls[0], std::nullopt); });
    arguments.label_type = data->label_type();
    arguments = arguments_from_keywords(keywords, vintrel::shards_constructor, std::move(arguments));
    if (type_given && arguments.label_type != data->label_type()) {
      throw py::value_error("Loader.shards: " + vintrel::printable(urls[0]) + " holds " +
                            (data->label_type() == DETECTION ? "detection" : "classification") +
                            " samples, label_type asks for " +
                            (arguments.label_type == DETECTION ? "detection" : "classification"));
    }
    return with_fetch_figures(new python_loader(std::move(data), std::move(arguments.settings)));
  }
  std::vector<std::string> expanded;
  for (const std::string& url : urls) {
    for (std::string& one : vintrel::expand_brace_pattern(url)) expanded.push_back(std::move(one));
  }
  arguments = arguments_from_keywords(keywords, vintrel::shards_constructor, std::move(arguments));
  // Every shard is indexed: reads all their headers.
  std::shared_ptr<const vintrel::dataset> data =
      run_without_gil([&] { return vintrel::open_shard_list(expanded, arguments.label_type); });
  warn_indexed_without_manifest(expanded.size(), data->size());
  return with_fetch_figures(new python_loader(std::move(data), std::move(arguments.settings)));
}
