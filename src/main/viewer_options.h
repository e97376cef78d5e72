#pragma once

#include <optional>
#include <string>
#include <vector>

// Command line of vintrel-viewer:
//
//   vintrel-viewer [ROOT] [--delay MS] [--save DIR] [--help]
//
// ROOT is the dataset root (the folder holding VOCdevkit/); without it the
// built-in sample dataset in data/sample/ of the working directory is used
// (see sample_dataset_root).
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

// "data/sample" when the working directory holds the built-in sample
// dataset (data/sample/VOCdevkit/ is a folder), otherwise nothing. The
// viewer never makes the dataset itself: it runs no script, so an installed
// viewer depends on no source tree.
std::optional<std::string> sample_dataset_root();

// What to print when no ROOT was given and sample_dataset_root() found
// nothing: how to make the sample dataset, or which root to give instead.
std::string missing_sample_advice();
