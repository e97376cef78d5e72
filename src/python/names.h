#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

// Names and problem texts between the core and Python. The core keeps file
// and entry names as the bytes the file system and the index files hold,
// which on Linux need not be UTF-8; Python sees them as os.fsdecode gives
// them (the file-system encoding, each undecodable byte as a surrogate
// escape), and a name Python hands back is turned into the same bytes again
// as os.fsencode does. Every crossing of a name or a message goes through
// here, so no such text can raise UnicodeDecodeError on its way. GIL held.

// `name` as os.fsdecode(bytes) gives it.
pybind11::str name_to_python(const std::string& name);

// `names` as a list of os.fsdecode strings.
pybind11::list names_to_python(const std::vector<std::string>& names);

// The bytes of `text` as os.fsencode gives them: a str from name_to_python
// round-trips to the bytes it was made from. Throws TypeError naming `what`
// unless `text` is a str.
std::string name_from_python(const pybind11::handle& text, const char* what);
