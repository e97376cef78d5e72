#pragma once

#include <pybind11/pybind11.h>

// The module's binding table, one area per file. module.cpp calls them in
// this order, which is the order Python sees the names registered in: the
// module functions come before the classes, so their generated signatures
// name the classes by their native names.
//
// No binding declares argument names or defaults: every argument is
// positional and required. Only module functions carry docstrings.

// start_producer, next_batch_classification, next_batch_detection,
// args_init, transform_detection_data_to_python.
void register_functions(pybind11::module_& m);
// LABEL_TYPE (exported into the module), batch_classification,
// batch_detection, data_class.
void register_records(pybind11::module_& m);
// batch_data_class and its methods.
void register_loader(pybind11::module_& m);
// DataError and the translations of the loader's and pipeline's errors.
void register_errors(pybind11::module_& m);
// Loader, Batch, EpochIterator, DataWarning, CLASSIFICATION and the chain's
// constants (keyword arguments, unlike the module functions).
void register_loader_objects(pybind11::module_& m);
// The submodule presets (also in sys.modules as vintrel.presets).
void register_presets(pybind11::module_& m);
// _read_url and _url_info: internal hooks over the byte sources, for tests.
void register_sources(pybind11::module_& m);
// pack, and the finder that runs `python -m vintrel.pack`.
void register_pack(pybind11::module_& m);
// Stops running producers and loader threads when the interpreter exits.
void register_shutdown();
