#pragma once

#include <pybind11/pybind11.h>

#include "source/byte_source.h"

// The remote byte sources' options from Python keywords, checked with the
// GIL held: endpoint_url, region, profile (str); cache_dir (str or
// os.PathLike); cache_bytes (int >= 0); retry_time, first_retry_wait,
// max_retry_wait, connect_timeout, stall_timeout (seconds, int or float,
// > 0). Each is removed from `keywords`; a wrong type is TypeError and a
// wrong value ValueError naming the keyword. Keys it does not know are left
// for the caller. The stop hook is the caller's to set.
vintrel::source_options source_options_from_keywords(pybind11::dict& keywords);
