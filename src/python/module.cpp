/*
 * Builds the vintrel Python extension module by calling each registration function in turn, the
 * shutdown hook last.
 */
#include <pybind11/pybind11.h>

#include "bindings.h"

PYBIND11_MODULE(vintrel, m) {
  register_functions(m);
  register_records(m);
  register_loader(m);
  register_errors(m);
  register_loader_objects(m);
  register_presets(m);
  register_sources(m);
  register_pack(m);
  register_shutdown();
}
