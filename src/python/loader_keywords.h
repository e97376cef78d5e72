#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pipeline/loader_engine.h"

// Turning a loader object's keyword arguments into settings. Every key is
// checked here, with the GIL held and before any thread starts: a wrong type
// is TypeError, a wrong value ValueError naming it.

// The keys every loader object accepts, removed from `keywords` and turned
// into settings; a key left over afterwards is TypeError. `label_type`
// decides whether heatmaps are allowed.
vintrel::loader_settings settings_from_keywords(pybind11::dict& keywords, LABEL_TYPE label_type);

// Takes `key` out of `keywords` (`fallback` when absent).
pybind11::object take_keyword(pybind11::dict& keywords, const char* key, pybind11::object fallback);

// Throws TypeError naming the first key left in `keywords`.
void refuse_unknown_keywords(const pybind11::dict& keywords);

// A path argument: str or os.PathLike giving str; no NUL character.
std::string path_argument(const pybind11::object& value, const char* what);
// A text argument (file ending): str without NUL.
std::string text_argument(const pybind11::object& value, const char* what);
// A LABEL_TYPE argument that is one of the enumeration's values.
LABEL_TYPE label_type_argument(const pybind11::object& value);
// A bool argument (bool or numpy.bool_ only).
bool bool_argument(const pybind11::object& value, const char* what);
