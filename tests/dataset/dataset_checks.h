#pragma once

// Loading entries of a dataset and comparing boxes, for the dataset tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/box.h"
#include "data/data_class.h"
#include "dataset/dataset.h"

namespace dataset_checks {

// One entry loaded into a fresh sample, with the problems it reported.
struct load_result {
  data_class sample;
  std::vector<std::string> image_problems;
  std::vector<std::string> label_problems;
};

inline load_result load(const vintrel::dataset& set, std::size_t entry) {
  load_result result;
  set.load(entry, result.sample, result.image_problems, result.label_problems);
  return result;
}

// Corners and label of a box, to compare in one piece.
inline std::vector<int> corners_and_label(const box& b) { return {b.xmin, b.ymin, b.xmax, b.ymax, b.label}; }

inline void expect_boxes(const std::vector<box>& actual, const std::vector<box>& expected, const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_EQ(corners_and_label(actual[k]), corners_and_label(expected[k])) << where << " box " << k;
    EXPECT_EQ(actual[k].name, expected[k].name) << where << " box " << k;
  }
}

// `problems` is one line about the file at `path`. The decoder words image
// problems; only the file they name is checked.
inline void expect_one_problem_naming(const std::vector<std::string>& problems, const std::string& path) {
  ASSERT_EQ(problems.size(), 1u) << path;
  EXPECT_EQ(problems[0].rfind(path + ": ", 0), 0u) << problems[0];
}

}  // namespace dataset_checks
