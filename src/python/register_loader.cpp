#include <pybind11/stl.h>

#include "batch_data/batch_data_class.h"
#include "bindings.h"

namespace py = pybind11;

// Every method keeps the GIL while it runs: the loader is used by one thread
// at a time, and holding the GIL is what serialises two Python threads
// calling into the same loader.
void register_loader(py::module_& m) {
  using loader = batch_data_class;
  py::class_<loader>(m, "batch_data_class")
      .def(py::init<int, int, int, bool>())
      .def("set_batch_data_multi_thread", &loader::set_batch_data_multi_thread)
      .def("get_batch_size", &loader::get_batch_size)
      .def("get_batch_data", &loader::get_batch_data)
      .def("get_epoch_size", &loader::get_epoch_size)
      .def("get_out_flag", &loader::get_out_flag)
      .def("set_out_flag", &loader::set_out_flag)
      .def("get_heatmap_", &loader::get_heatmap_)
      .def("create_heatmap", &loader::create_heatmap)
      .def("transform_data_type", &loader::transform_data_type)
      .def("normalize", &loader::normalize)
      .def("horizonta_flip", &loader::horizonta_flip)
      .def("vertical_flip", &loader::vertical_flip)
      .def("rand_flip", &loader::rand_flip)
      .def("rand_rotate_90", &loader::rand_rotate_90)
      .def("rand_brightness", &loader::rand_brightness)
      .def("rand_blur", &loader::rand_blur)
      .def("gaussian_blur", &loader::gaussian_blur)
      .def("rand_rotate_angle", &loader::rand_rotate_angle)
      .def("center_crop", &loader::center_crop)
      .def("rand_crop", &loader::rand_crop)
      .def("rand_scale", &loader::rand_scale)
      .def("resized", &loader::resize_to_out)
      .def("set_seed", &loader::set_seed)
      .def("get_seed", &loader::get_seed);
}
