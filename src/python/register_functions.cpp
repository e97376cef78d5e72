/*
 * Exposes the functional interface to Python: starting a producer on a loader, taking the next
 * classification or detection batch, argument setup, and the copying detection conversion.
 */
#include <pybind11/stl.h>

#include "bindings.h"
#include "batch_data/pipeline.h"
#include "records.h"

void register_functions(pybind11::module_& m) {
  m.def("start_producer", &start_producer, "This is producer");
  m.def("next_batch_classification", &next_batch_classification,
        "This is next_batch_classification");
  m.def("next_batch_detection", &next_batch_detection, "This is next_batch_detection");
  m.def("args_init", &args_init);
  m.def("transform_detection_data_to_python", &transform_detection_data_to_python,
        "This is transform_detection_data_to_python");
}
