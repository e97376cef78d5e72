// Decoding one image file into a sample, after the checks that keep a bad
// file from blocking or exhausting the process.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "batch_data/errors.h"
#include "batch_data/image_file.h"
#include "batch_data/image_header.h"

namespace {

// Why the image at `path` must not be decoded, or "" when it may: a missing
// file, anything but a regular file (a FIFO would block the decoder for ever,
// a directory has no pixels), a file that cannot be opened, or a header that
// declares more than max_image_pixels.
std::string refusal_before_decoding(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return "image file missing";
  if (!std::filesystem::is_regular_file(status)) return "image path is not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::string("image file cannot be opened: ") + std::strerror(errno);
  const std::optional<image_dimensions> size = declared_image_size(in);
  if (size && size->more_pixels_than(max_image_pixels)) {
    return "image of " + std::to_string(size->width) + " x " + std::to_string(size->height) +
           " pixels exceeds the limit of " + std::to_string(max_image_pixels) + " pixels";
  }
  return "";
}
}  // namespace

void decode_image_into(data_class& sample, std::string path, LABEL_TYPE label_type) {
  const std::string refusal = refusal_before_decoding(path);
  cv::Mat decoded;
  if (refusal.empty()) decoded = cv::imread(path, cv::IMREAD_COLOR);
  sample.set_data_type(true);
  sample.set_image_name(path);
  sample.set_src_image(decoded);
  sample.set_image(decoded);
  sample.set_label_type(label_type);
  if (!refusal.empty()) throw data_error(printable(path) + ": " + refusal);
  if (decoded.empty()) throw data_error(printable(path) + ": image cannot be decoded");
}

