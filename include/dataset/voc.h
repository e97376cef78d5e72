#pragma once

#include <memory>
#include <string>

#include "dataset/dataset.h"
#include "dataset/voc_files.h"

namespace vintrel {

// A list-file dataset read as args_init reads it (the same files,
// the same checks and errors, the same per-entry loading), in file order.
// The folders may be given with or without a final "/".
// Throws file_missing_error for a missing list file (and class-name file for
// detection), then for an image folder (and annotation folder for detection)
// that is not a directory; std::invalid_argument for a bad value. Unlike the
// module functions' loader, `load` refuses an entry whose name could leave
// the folders (absolute, or with a ".." component) as an image problem
// naming the entry, opening nothing. Boxes are VOC's inclusive corners.
std::shared_ptr<const dataset> open_voc(const voc_paths& paths, LABEL_TYPE label_type);

}  // namespace vintrel
