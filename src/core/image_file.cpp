// Decoding one image file into a sample, after the checks that keep a bad
// file from blocking or exhausting the process.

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
  cv::Size decode(data_class& sample, const std::string& path, LABEL_TYPE label_type) const override {
    vintrel::decode_image_into(sample, path, label_type);
    return sample.get_src_image().size();
  }
};

}  // namespace

const vintrel::image_decoder& vintrel::full_image_decoder() {
  static const whole_image_decoder decoder;
  return decoder;
}

void vintrel::decode_image_into(data_class& sample, std::string path, LABEL_TYPE label_type) {
  const std::string refusal = refusal_before_decoding(path);
  cv::Mat decoded;
  if (refusal.empty()) {
    const decode_charge charge;
    decoded = cv::imread(path, cv::IMREAD_COLOR);
  }
  sample.set_data_type(true);
  sample.set_image_name(path);
  sample.set_src_image(decoded);
  sample.set_image(decoded);
  sample.set_label_type(label_type);
  // Targets built for the image this sample held before belong to no other.
  sample.clear_heatmap();
  if (!refusal.empty()) throw vintrel::data_error(vintrel::printable(path) + ": " + refusal);
  if (decoded.empty()) throw vintrel::data_error(vintrel::printable(path) + ": image cannot be decoded");
}
