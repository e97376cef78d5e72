#pragma once

#include <pybind11/pybind11.h>

#include "pipeline/loader_state.h"
#include "pipeline/loader_stats.h"

// A loader object's values between the core and Python, converted without
// judging: the core writes and checks them (pipeline/loader_state.h). Texts
// cross as names do (names.h). GIL held.

// A saved state's values as the core's checks take them. Text goes through
// the file-system encoding (as os.fsencode), the way names come back from
// os.fsdecode; a tuple is read as a list; nesting deeper than a state has is
// left unconverted (a list that holds itself).
vintrel::state_value state_value_of(pybind11::handle value, int depth = 0);

// A state the core wrote (vintrel::loader_state_value) as Python objects:
// maps as dicts, lists as lists, tuples as tuples, integers as ints, texts
// as os.fsdecode gives them. Throws std::invalid_argument for a value the
// writer never makes (a real or another type, which carry no value).
pybind11::object python_of(const vintrel::state_value& value);

// {"read": {"samples": n, "cpu_seconds": s}, "decode": ..., "steps": ...,
// "write": ..., "wait_seconds": s, "batches": n}, and with_fetch
// "fetch": {"reads": n, "bytes": n, "wall_seconds": s}.
pybind11::dict figures_dict(const vintrel::loader_figures& figures, bool with_fetch);
