// Registers the loader objects: Loader (its class and constructors are in
// loader_object.h), Batch, EpochIterator and the chain's constants.

#include <string>

#include <pybind11/stl.h>

#include "bindings.h"
#include "keyword_conversion.h"
#include "loader_object.h"
#include "names.h"
#include "pipeline/sample_chain.h"

namespace py = pybind11;

namespace {

// Batch fields are read-only from Python. __len__ reports the stored count, not the length of any
// one list. original_boxes takes a sample index and, optionally, boxes to map back.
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
        // For example, epoch 2, batch 7 of 32 samples prints as "<vintrel.Batch epoch 2, batch 7,
        // 32 samples>".
        return "<vintrel.Batch epoch " + std::to_string(b.epoch) + ", batch " + std::to_string(b.index) + ", " +
               std::to_string(b.count) + " samples>";
      });
  // __iter__ returns the iterator itself, so a for loop can use an EpochIterator directly as well
  // as through Loader.__iter__.
  py::class_<python_epoch>(m, "EpochIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &python_epoch::next)
      .def("__len__", &python_epoch::length);
}

void register_constants(py::module_& m) {
  // Converted to tuples so that scripts cannot change the module's defaults in place.
  m.attr("DEFAULT_MEAN") = py::tuple(py::cast(vintrel::default_mean));
  m.attr("DEFAULT_STD") = py::tuple(py::cast(vintrel::default_std));
  m.attr("HEATMAP_DOWNSCALE") = vintrel::heatmap_downscale;
  m.attr("HEATMAP_SIGMA") = vintrel::heatmap_sigma;
  m.attr("STEPS") = py::tuple(py::cast(vintrel::known_step_names()));
  py::list producer;
  // The names keep the order producer_steps gives.
  for (const vintrel::chain_step& step : vintrel::producer_steps()) producer.append(step.name);
  m.attr("PRODUCER_STEPS") = py::tuple(producer);
  // Read-only, as the tuples are: the step table's planning column.
  py::dict plannable;
  for (const std::string& name : vintrel::known_step_names()) {
    const vintrel::plan_place place = vintrel::step_plan_place(name);
    // Steps that are never planned are left out, so only steps with a planning place appear. Each
    // value is the plan_place_names entry at the enum's index.
    if (place == vintrel::plan_place::never) continue;
    plannable[py::str(name)] = vintrel::plan_place_names[static_cast<std::size_t>(place)];
  }
  // MappingProxyType gives a read-only view; the proxy keeps the dict alive.
  m.attr("PLANNABLE_STEPS") = py::module_::import("types").attr("MappingProxyType")(plannable);
  // A correctly spelled name for the classification label type.
  m.attr("CLASSIFICATION") = m.attr("CLASSICATION");
  m.attr("LABEL_TYPE").attr("CLASSIFICATION") = m.attr("CLASSICATION");
  // PyErr_NewExceptionWithDoc returns a new reference, so it is stolen rather than borrowed.
  // Subclassing UserWarning means filters set for UserWarning also apply to DataWarning.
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
  // COCO defaults are read from default_loader_arguments, so Python's signature shows the same
  // values the C++ side uses.
  const vintrel::coco_options coco_defaults = vintrel::default_loader_arguments().coco;
  // The VOC form is the plain constructor. The other forms return a new python_loader that Python
  // owns through take_ownership. __exit__ closes the loader and returns None, so an exception
  // raised in the with block still propagates.
  py::class_<python_loader>(m, "Loader")
      .def(py::init(&make_voc_loader), py::arg("list_file"), py::arg("class_file"), py::arg("image_dir"),
           py::arg("label_dir"))
      .def_static("coco", &make_coco_loader, py::arg("image_dir"), py::arg("annotation_json"), py::kw_only(),
                  py::arg("include_crowd") = coco_defaults.include_crowd, py::arg("skip_empty") = coco_defaults.skip_empty,
                  py::return_value_policy::take_ownership)
      .def_static("yolo", &make_yolo_loader, py::arg("image_dir"), py::arg("label_dir"), py::arg("names_file"),
                  py::return_value_policy::take_ownership)
      .def_static("folders", &make_folders_loader, py::arg("root"), py::return_value_policy::take_ownership)
      .def_static("shards", &make_shards_loader, py::arg("source"), py::return_value_policy::take_ownership)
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
