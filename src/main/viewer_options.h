#pragma once

#include <string>
#include <vector>

// Command line of vintrel-viewer:
//
//   vintrel-viewer [ROOT] [--delay MS] [--save DIR] [--help]
//
// ROOT is the dataset root (the folder holding VOCdevkit/); without it the
// built-in sample dataset is used (see builtin_dataset_root).
struct viewer_options {
  std::string root;      // as given, or empty for the built-in dataset
  int delay_ms = 0;      // > 0: wait this long per batch instead of for a key
  std::string save_dir;  // non-empty: write every shown image there as PNG
  bool help = false;
};

// Parses argv[1..]. Throws std::invalid_argument naming the offending
// argument: an unknown option, a missing or non-numeric value, a delay below
// 1 ms, or a second dataset root.
viewer_options parse_viewer_options(const std::vector<std::string>& args);

// The usage text printed by --help and after a bad argument.
std::string viewer_usage();

// `root` with a trailing '/', so the fixed relative paths can be appended.
std::string with_trailing_slash(std::string root);

// Where the built-in sample dataset lives: "data/sample/" of the working
// directory when that holds VOCdevkit/, otherwise data/sample/ of the source
// tree the viewer was built from. When neither holds it, the sample generator
// of that source tree is run once to create it there. Throws
// std::runtime_error naming the folder when it cannot be found or made.
std::string builtin_dataset_root();
