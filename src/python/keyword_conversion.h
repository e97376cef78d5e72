#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pipeline/loader_keywords.h"

// Turning a loader object's keyword arguments into settings. Every key is
// checked here, with the GIL held and before any thread starts: a wrong type
// is TypeError, a wrong value ValueError naming it.

// The keywords of vintrel::loader_keywords() that `constructor` (a
// vintrel::loader_constructor) takes, removed from `keywords`, converted and
// applied to `arguments` in the table's order; a key left over afterwards is
// TypeError. Then settled (vintrel::settle_loader_arguments).
vintrel::loader_arguments arguments_from_keywords(pybind11::dict& keywords, unsigned constructor,
                                                  vintrel::loader_arguments arguments);

// The table for Python: (name, default text, doc, constructors) tuples, the
// constructors as "Loader", "coco", "yolo", "folders", "shards".
pybind11::list keyword_table();

// Throws TypeError naming the first key left in `keywords`.
void refuse_unknown_keywords(const pybind11::dict& keywords);

// A path argument: str or os.PathLike giving str; no NUL character.
std::string path_argument(const pybind11::object& value, const char* what);
// A text argument (file ending): str without NUL.
std::string text_argument(const pybind11::object& value, const char* what);
// A LABEL_TYPE argument that is one of the enumeration's values.
LABEL_TYPE label_type_argument(const pybind11::object& value);
// An augment argument as the keyword takes it: True (the producer's
// chain), False (none) or a sequence of steps; each step made and checked
// by vintrel::make_step (ValueError naming the step), a wrong type TypeError.
std::vector<vintrel::chain_step> augment_argument(const pybind11::object& value);
// TypeError "<what> must be <expected>, got <type of got>".
[[noreturn]] void type_error(const std::string& what, const std::string& expected, const pybind11::handle& got);
// An int argument (an int or an object with __index__, not a bool), within
// long long (ValueError) or int (small_int_argument).
long long int_argument(const pybind11::object& value, const char* what);
int small_int_argument(const pybind11::object& value, const char* what);
// A bool argument (bool or numpy.bool_ only).
bool bool_argument(const pybind11::object& value, const char* what);
