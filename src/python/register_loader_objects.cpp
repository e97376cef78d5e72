#include <memory>
#include <utility>

#include <pybind11/stl.h>

#include "bindings.h"
#include "dataset/coco.h"
#include "dataset/visible_boxes.h"
#include "dataset/folders.h"
#include "dataset/voc.h"
#include "dataset/yolo.h"
#include "loader_keywords.h"
#include "loader_object.h"
#include "names.h"
#include "pipeline/loader_stats.h"
#include "pipeline/sample_chain.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// A saved state's values as the core's checks take them: converted, not
// judged. Text goes through the file-system encoding (as os.fsencode), the
// way names come back from os.fsdecode; nesting deeper than a state has is
// left unconverted (a list that holds itself).
vintrel::state_value state_value_of(py::handle value, int depth = 0) {
  using kind = vintrel::state_value::kind;
  vintrel::state_value out;
  if (value.is_none()) {
    out.type = kind::none;
  } else if (PyBool_Check(value.ptr())) {
    out.type = kind::boolean;
    out.flag = value.ptr() == Py_True;
  } else if (PyLong_Check(value.ptr()) || (PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr()))) {
    out.type = kind::integer;
    PyObject* number = PyNumber_Index(value.ptr());
    if (!number) throw py::error_already_set();
    out.text = py::str(py::reinterpret_steal<py::object>(number));
  } else if (PyUnicode_Check(value.ptr())) {
    out.type = kind::text;
    out.text = name_from_python(value, "a text of the state");
  } else if (depth < 4 && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
    out.type = kind::list;
    for (const py::handle& item : value) out.items.push_back(state_value_of(item, depth + 1));
  } else if (depth < 4 && PyDict_Check(value.ptr())) {
    out.type = kind::map;
    for (const auto& [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      const std::string name = name_from_python(PyUnicode_Check(key.ptr()) ? key : py::repr(key), "a key of the state");
      out.members.emplace_back(name, state_value_of(item, depth + 1));
    }
  } else {
    out.type = PyFloat_Check(value.ptr()) ? kind::real : kind::other;
    out.text = py::str(py::type::handle_of(value).attr("__name__"));
  }
  return out;
}

// {"read": {"samples": n, "cpu_seconds": s}, "decode": ..., "steps": ...,
// "write": ..., "wait_seconds": s, "batches": n}.
py::dict figures_dict(const vintrel::loader_figures& figures) {
  py::dict out;
  for (std::size_t k = 0; k < figures.stages.size(); ++k) {
    py::dict stage;
    stage["samples"] = figures.stages[k].samples;
    stage["cpu_seconds"] = figures.stages[k].cpu_seconds;
    out[vintrel::stage_names[k]] = stage;
  }
  out["wait_seconds"] = figures.wait_seconds;
  out["batches"] = figures.batches;
  return out;
}

// The Python Loader: owns its engine; iterators share it so that an epoch
// in progress keeps working after the Loader object itself is gone, until
// close() or until the iterator goes too.
class python_loader {
 public:
  python_loader(std::shared_ptr<const vintrel::dataset> data, vintrel::loader_settings settings)
      : engine_(std::make_shared<vintrel::loader_engine>(vintrel::with_visible_boxes(std::move(data)),
                                                         std::move(settings))) {}
  // An iterator still holding the engine keeps its epoch going; the last
  // holder's release closes the engine.
  ~python_loader() { release_engine(engine_); }

  python_epoch iterate() {
    // Ends the previous epoch: joins threads.
    vintrel::loader_engine::run_handle run = run_without_gil([&] { return engine_->start_next(); });
    return python_epoch(engine_, std::move(run), engine_->batches_per_epoch());
  }

  void close() {
    run_without_gil([&] { engine_->close(); });
  }

  py::dict state_dict() {
    const vintrel::loader_state saved = engine_->state();
    py::dict config;
    for (const auto& [key, value] : saved.config) config[name_to_python(key)] = name_to_python(value);
    py::list bad;
    for (const auto& [entry, problem] : saved.bad_samples) {
      bad.append(py::make_tuple(name_to_python(entry), name_to_python(problem)));
    }
    py::dict state;
    state["format"] = vintrel::loader_state_format;
    state["version"] = vintrel::loader_state_version;
    state["seed"] = saved.seed;
    state["epoch"] = saved.position.epoch;
    state["batches_taken"] = saved.position.batches_taken;
    state["bad_samples"] = bad;
    state["known_bad"] = py::cast(saved.known_bad);
    state["config"] = config;
    return state;
  }

  // Checked at once (as the augment keyword is); the running epoch, if any,
  // keeps its chain.
  void set_augment(const py::object& augment) { engine_->set_steps(augment_argument(augment)); }

  void load_state_dict(const py::object& state) {
    const vintrel::state_value saved = state_value_of(state);
    // Ends the running epoch: joins its threads.
    run_without_gil([&] { engine_->restore(saved); });
  }

  // {"epoch": figures, "total": figures}, each as figures_dict gives it.
  // Reads atomic counters only: never waits for the loader's threads.
  py::dict stats() {
    const vintrel::loader_stats& stats = engine_->stats();
    py::dict out;
    out["epoch"] = figures_dict(stats.epoch());
    out["total"] = figures_dict(stats.total());
    return out;
  }

  // (entry, problem) pairs, names as os.fsdecode gives them.
  py::list bad_samples() {
    py::list bad;
    for (const auto& [entry, problem] : engine_->bad_samples()) {
      bad.append(py::make_tuple(name_to_python(entry), name_to_python(problem)));
    }
    return bad;
  }

  std::shared_ptr<vintrel::loader_engine> engine_;
};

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

void register_batch(py::module_& m) {
  py::class_<python_batch>(m, "Batch")
      .def_readonly("images", &python_batch::images)
      .def_readonly("heatmaps", &python_batch::heatmaps)
      .def_readonly("boxes", &python_batch::boxes)
      .def_readonly("labels", &python_batch::labels)
      .def_readonly("names", &python_batch::names)
      .def_readonly("epoch", &python_batch::epoch)
      .def_readonly("index", &python_batch::index)
      .def_readonly("original_sizes", &python_batch::original_sizes)
      .def_readonly("scales", &python_batch::scales)
      .def_readonly("offsets", &python_batch::offsets)
      .def("original_boxes", &original_boxes, py::arg("index"), py::arg("boxes") = py::none())
      .def("__len__", [](const python_batch& b) { return b.count; })
      .def("__repr__", [](const python_batch& b) {
        return "<vintrel.Batch epoch " + std::to_string(b.epoch) + ", batch " + std::to_string(b.index) + ", " +
               std::to_string(b.count) + " samples>";
      });
  py::class_<python_epoch>(m, "EpochIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &python_epoch::next)
      .def("__len__", &python_epoch::length);
}

void register_constants(py::module_& m) {
  m.attr("DEFAULT_MEAN") = py::tuple(py::cast(vintrel::default_mean));
  m.attr("DEFAULT_STD") = py::tuple(py::cast(vintrel::default_std));
  m.attr("HEATMAP_DOWNSCALE") = vintrel::heatmap_downscale;
  m.attr("HEATMAP_SIGMA") = vintrel::heatmap_sigma;
  m.attr("STEPS") = py::tuple(py::cast(vintrel::known_step_names()));
  py::list producer;
  for (const vintrel::chain_step& step : vintrel::producer_steps()) producer.append(step.name);
  m.attr("PRODUCER_STEPS") = py::tuple(producer);
  // Read-only, as the tuples are: the step table's planning column.
  py::dict plannable;
  for (const std::string& name : vintrel::known_step_names()) {
    const vintrel::plan_place place = vintrel::step_plan_place(name);
    if (place == vintrel::plan_place::never) continue;
    plannable[py::str(name)] = vintrel::plan_place_names[static_cast<std::size_t>(place)];
  }
  m.attr("PLANNABLE_STEPS") = py::module_::import("types").attr("MappingProxyType")(plannable);
  // A correctly spelled name for the classification label type.
  m.attr("CLASSIFICATION") = m.attr("CLASSICATION");
  m.attr("LABEL_TYPE").attr("CLASSIFICATION") = m.attr("CLASSICATION");
  m.attr("DataWarning") = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vintrel.DataWarning", "A bad sample was left out of its batch or replaced.",
                                PyExc_UserWarning, nullptr));
}

}  // namespace

void register_loader_objects(py::module_& m) {
  register_constants(m);
  register_batch(m);
  m.def("_keywords", &keyword_table,
        "The loader objects' keywords as (name, default, doc, constructors) tuples, defaults as Python writes "
        "them.");
  const vintrel::coco_options coco_defaults = vintrel::default_loader_arguments().coco;
  py::class_<python_loader>(m, "Loader")
      .def(py::init(&make_voc_loader), py::arg("list_file"), py::arg("class_file"), py::arg("image_dir"),
           py::arg("label_dir"))
      .def_static("coco", &make_coco_loader, py::arg("image_dir"), py::arg("annotation_json"), py::kw_only(),
                  py::arg("include_crowd") = coco_defaults.include_crowd, py::arg("skip_empty") = coco_defaults.skip_empty,
                  py::return_value_policy::take_ownership)
      .def_static("yolo", &make_yolo_loader, py::arg("image_dir"), py::arg("label_dir"), py::arg("names_file"),
                  py::return_value_policy::take_ownership)
      .def_static("folders", &make_folders_loader, py::arg("root"), py::return_value_policy::take_ownership)
      .def("__iter__", &python_loader::iterate)
      .def("__len__", [](python_loader& l) { return l.engine_->batches_per_epoch(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](python_loader& l, py::args) { l.close(); })
      .def("close", &python_loader::close)
      .def("set_epoch", [](python_loader& l, std::uint64_t epoch) { l.engine_->set_next_epoch(epoch); },
           py::arg("epoch"))
      .def("state_dict", &python_loader::state_dict)
      .def("load_state_dict", &python_loader::load_state_dict, py::arg("state"))
      .def("set_augment", &python_loader::set_augment, py::arg("augment"))
      .def_property_readonly("seed", [](python_loader& l) { return l.engine_->seed(); })
      .def_property_readonly("epoch", [](python_loader& l) { return l.engine_->next_epoch(); })
      .def_property_readonly("closed", [](python_loader& l) { return l.engine_->closed(); })
      .def_property_readonly("classes", [](python_loader& l) { return names_to_python(l.engine_->data().class_names()); })
      .def_property_readonly("bad_samples", &python_loader::bad_samples)
      .def("stats", &python_loader::stats);
}
