#pragma once

// Small on-disk datasets for the loader tests: a temporary folder that
// removes itself, text files, images with recognisable pixels and VOC
// annotation files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace fixtures {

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

}  // namespace fixtures
