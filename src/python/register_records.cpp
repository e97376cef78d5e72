#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "records.h"

namespace py = pybind11;

void register_records(py::module_& m) {
  // Looks NumPy up now, on the importing thread. Left to the first array
  // conversion, pybind11 would do it by releasing and re-taking the GIL in a
  // destructor, which ends the process when that conversion runs on a daemon
  // thread during interpreter shutdown.
  (void)py::dtype::of<float>();

  py::enum_<LABEL_TYPE>(m, "LABEL_TYPE")
      .value("CLASSICATION", CLASSIFICATION)
      .value("DETECTION", DETECTION)
      .export_values();

  // Properties read as new lists at every access; assigning replaces the
  // stored vector.
  py::class_<batch_classification>(m, "batch_classification")
      .def_readwrite("images", &batch_classification::images)
      .def_readwrite("class_labels", &batch_classification::labels);

  py::class_<batch_detection>(m, "batch_detection")
      .def_readwrite("images", &batch_detection::images)
      .def_readwrite("box_labels", &batch_detection::box_labels)
      .def_readwrite("heatmap_labels", &batch_detection::heatmap_labels);

  // Opaque: only handed back to transform_detection_data_to_python.
  py::class_<data_class>(m, "data_class");
}
