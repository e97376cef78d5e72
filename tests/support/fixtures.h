#pragma once

// The C++ tests' shared fixtures, in one place: files on disk (a temporary
// folder, text, images with recognisable pixels, VOC annotations), samples
// in memory (recognisable images, boxes and box checks), datasets (one entry
// loaded, problems checked), a small list-file dataset for the pipeline
// tests, and the queue drain.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "data/box.h"
#include "data/data_class.h"
#include "dataset/dataset.h"
#include "batch_data/pipeline.h"

namespace fixtures {

// ---- Files on disk: a temporary folder, text, images, VOC annotations -------

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vintrel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // The folder, without a trailing "/".
  std::string str() const { return path_.string(); }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `text` byte for byte (no line-feed translation).
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// An 8-bit BGR image whose pixels depend on `id`, so images of different ids
// differ everywhere.
inline cv::Mat pattern_image(int id, int rows = 6, int cols = 8) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(id * 7 + r), static_cast<uchar>(id * 13 + c),
                                            static_cast<uchar>(id * 29 + r * c));
    }
  }
  return image;
}

// Encodes by the suffix of `path` (use .png for exact pixels).
inline void write_image(const std::string& path, const cv::Mat& image) {
  if (!cv::imwrite(path, image)) throw std::runtime_error("cannot write image " + path);
}

// Same size, type and every value.
inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  return cv::norm(a, b, cv::NORM_INF) == 0;
}

// One VOC object; `extra` is inserted verbatim inside the object element.
struct voc_object {
  std::string name;
  int xmin = 0;
  int ymin = 0;
  int xmax = 0;
  int ymax = 0;
  std::string extra;
};

inline std::string bndbox_xml(int xmin, int ymin, int xmax, int ymax) {
  return "<bndbox><xmin>" + std::to_string(xmin) + "</xmin><ymin>" + std::to_string(ymin) + "</ymin><xmax>" +
         std::to_string(xmax) + "</xmax><ymax>" + std::to_string(ymax) + "</ymax></bndbox>";
}

// A VOC annotation document with the usual header elements and `objects`.
inline std::string voc_xml(const std::vector<voc_object>& objects) {
  std::string xml = "<annotation>\n<folder>VOC</folder>\n<filename>x.jpg</filename>\n";
  xml += "<size><width>8</width><height>6</height><depth>3</depth></size>\n";
  for (const voc_object& object : objects) {
    xml += "<object><name>" + object.name + "</name><pose>Left</pose><difficult>0</difficult>" +
           bndbox_xml(object.xmin, object.ymin, object.xmax, object.ymax) + object.extra + "</object>\n";
  }
  return xml + "</annotation>\n";
}

// ---- Samples in memory: recognisable images, boxes and box checks ----------

// An 8-bit BGR image whose pixel (r, c) is (c % 256, r % 256, a third value
// in 50..249): every position is recognisable after a cut, flip or turn, and
// no pixel is black.
inline cv::Mat position_image(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(c % 256, r % 256, 50 + (r * 7 + c * 3) % 200);
    }
  }
  return image;
}

inline box make_box(int xmin, int ymin, int xmax, int ymax, int label = 1, std::string name = "car") {
  box b;
  b.xmin = xmin;
  b.ymin = ymin;
  b.xmax = xmax;
  b.ymax = ymax;
  b.label = label;
  b.name = std::move(name);
  return b;
}

// A sample holding a private copy of `image` and the boxes.
inline data_class make_sample(cv::Mat image, std::vector<box> boxes, LABEL_TYPE type = DETECTION) {
  data_class sample;
  sample.set_image(image);
  sample.set_label_box(std::move(boxes));
  sample.set_label_type(type);
  return sample;
}

inline void expect_box(const box& b, int xmin, int ymin, int xmax, int ymax) {
  EXPECT_EQ(b.xmin, xmin);
  EXPECT_EQ(b.ymin, ymin);
  EXPECT_EQ(b.xmax, xmax);
  EXPECT_EQ(b.ymax, ymax);
}

// `boxes` holds `source` moved to the given corners (label and name kept)
// when `kept`, and nothing otherwise.
inline void expect_kept_or_dropped(const std::vector<box>& boxes, bool kept, const box& source,
                                   int xmin, int ymin, int xmax, int ymax) {
  ASSERT_EQ(boxes.size(), kept ? 1u : 0u);
  if (!kept) return;
  expect_box(boxes[0], xmin, ymin, xmax, ymax);
  EXPECT_EQ(boxes[0].label, source.label);
  EXPECT_EQ(boxes[0].name, source.name);
}

// ---- Datasets: loading one entry, comparing boxes and problems -------------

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

// ---- The pipeline tests' dataset ---------------------------------------------

// A detection dataset of `entries` images named <prefix>000, <prefix>001, ...
// with one "cat" box each. Images of `uniform_value` >= 0 are one flat grey;
// others carry a pattern that every flip and rotation changes. Entries in
// `missing` have no image file.
struct detection_dataset {
  temp_dir dir;
  std::vector<std::string> names;

  explicit detection_dataset(int entries, const std::string& prefix = "e", int uniform_value = -1,
                             const std::set<int>& missing = {}) {
    std::string list;
    for (int i = 0; i < entries; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%03d", i);
      const std::string name = prefix + number;
      names.push_back(name);
      list += name + "\n";
      cv::Mat image = uniform_value >= 0 ? cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(uniform_value))
                                         : pattern_image(i, 24, 32);
      if (missing.count(i) == 0) write_image(dir.file(name + ".png"), image);
      write_text(dir.file(name + ".xml"), voc_xml({{"cat", 4, 3, 20, 18, ""}}));
    }
    write_text(dir.file("list.txt"), list);
    write_text(dir.file("classes.txt"), "cat\ndog\n");
  }

  // Output images are 16 columns wide and 12 rows high.
  batch_data_class loader(int batch_size, bool heatmap = true, int thread_num = 2) const {
    return args_init(batch_size, 12, 16, dir.str() + "/", dir.str() + "/", dir.file("list.txt"),
                     dir.file("classes.txt"), ".png", DETECTION, ".xml", heatmap, false, thread_num, false);
  }
};

// The file name of a sample's image without folder and ending ("e004").
inline std::string base_name(data_class& sample) {
  std::string path = sample.get_image_name();
  path = path.substr(path.find_last_of('/') + 1);
  return path.substr(0, path.find('.'));
}

// ---- The process-wide queue ---------------------------------------------------

// Takes every queued entry, batches and errors alike, without waiting, so
// the process-wide queue is empty for the next test. Call once no producer
// runs (after stop_producers), otherwise entries may still arrive.
inline void drain_queue() {
  std::vector<data_class> out;
  for (;;) {
    try {
      if (!vintrel::try_consume(out, std::chrono::milliseconds(0))) return;
    } catch (const vintrel::pass_ended&) {
      return;
    } catch (const vintrel::data_error&) {
    }
  }
}

}  // namespace fixtures
