#pragma once

// Classification datasets laid out as one folder per class, the class of an
// image being the folder it is in.

#include <memory>
#include <string>

#include "dataset/dataset.h"

namespace vintrel {

// Opens the class-folder dataset under `root`.
//
// Classes are the sub-folders of root (symbolic links followed) sorted by the
// bytes of their names, labels 1, 2, ...; class_names are the folder names.
// A class folder without images keeps its class and label. Entries are the
// image files directly in each class folder (regular files with an image
// extension in any ASCII case; nested folders are not entered), sorted by
// the bytes of their names, class after class. Names starting with '.' are
// skipped, folders and files alike (editor, notebook and file-manager
// droppings such as ".ipynb_checkpoints" or "._x.jpg" are no classes or
// images). entry_name is "<class>/<file>"; label_type CLASSIFICATION.
//
// Throws file_missing_error when root is missing or not a directory, and
// std::invalid_argument naming root when it holds no class folder or no
// class folder holds an image.
//
// `load` decodes root/<class>/<file> and sets the class label
// (set_label_class({label})) whether or not the image decodes; it reports
// no label problems. Safe to call concurrently.
std::shared_ptr<const dataset> open_folders(const std::string& root);

}  // namespace vintrel
