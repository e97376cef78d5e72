// Decoding one image file into pixels, after the checks that keep a bad file
// from blocking or exhausting the process.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/decode_clock.h"
#include "core/errors.h"
#include "core/image_file.h"
#include "core/image_header.h"
#include "core/regular_file.h"

std::string vintrel::refusal_before_decoding(const std::string& path) {
  const std::string kind_problem =
      vintrel::regular_file_problem(path, "image file missing", "image path is not a regular file");
  if (!kind_problem.empty()) return kind_problem;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::string("image file cannot be opened: ") + std::strerror(errno);
  return vintrel::decoding_refusal(in);
}

namespace {

class whole_image_decoder final : public vintrel::image_decoder {
 public:
  vintrel::decoded_image decode(const std::string& path) const override { return vintrel::decode_image(path); }
};

}  // namespace

const vintrel::image_decoder& vintrel::full_image_decoder() {
  static const whole_image_decoder decoder;
  return decoder;
}

vintrel::decoded_image vintrel::decode_image(const std::string& path) {
  const std::string refusal = refusal_before_decoding(path);
  if (!refusal.empty()) throw vintrel::data_error(vintrel::printable(path) + ": " + refusal);
  decoded_image decoded;
  {
    const decode_charge charge;
    decoded.pixels = cv::imread(path, cv::IMREAD_COLOR);
  }
  if (decoded.pixels.empty()) throw vintrel::data_error(vintrel::printable(path) + ": image cannot be decoded");
  decoded.frame.whole = decoded.pixels.size();
  return decoded;
}
