// Decoding one image file into pixels, after the checks that keep a bad file
// from blocking or exhausting the process.

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/decode_clock.h"
#include "core/errors.h"
#include "core/image_file.h"
#include "core/image_header.h"
#include "core/jpeg_region.h"
#include "core/regular_file.h"

namespace {

// A read-only stream buffer over bytes in memory, seekable as a file is, so
// the header check reads them as it reads a file. Copies nothing.
class memory_buffer final : public std::streambuf {
 public:
  explicit memory_buffer(std::string_view bytes) {
    char* begin = const_cast<char*>(bytes.data());  // only ever read
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override {
    const off_type base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    return seekpos(pos_type(base + offset), std::ios_base::in);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    const off_type at = position;
    if (at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + at, egptr());
    return position;
  }
};

class whole_image_decoder final : public vintrel::image_decoder {
 public:
  vintrel::decoded_image decode(const vintrel::image_input& input) const override {
    return vintrel::decode_image(input);
  }
  vintrel::decoded_image decode(const std::string& path) const override { return vintrel::decode_image(path); }
};

// Bytes in memory as 3-channel 8-bit BGR, the pixels imread gives for the
// same bytes in a file (empty when they do not decode). A JPEG goes through
// the region decoder, whole: imdecode's own JPEG source ends a file cut
// short differently from imread's (rows after the cut repeat instead of
// being filled as libjpeg fills them), and the region decoder gives
// imread's pixels for every JPEG it reads, truncated or not. What it
// refuses is left to imdecode.
cv::Mat decode_in_memory(const vintrel::image_input& input) {
  const auto* first = reinterpret_cast<const unsigned char*>(input.bytes.data());
  if (input.bytes.size() > 2 && first[0] == 0xFF && first[1] == 0xD8) {
    try {
      const vintrel::jpeg_header header = vintrel::read_jpeg_header(input);
      const cv::Rect whole(cv::Point(0, 0), header.oriented_size());
      return vintrel::decode_jpeg_region(input, whole, 1, vintrel::max_image_pixels).pixels;
    } catch (const std::runtime_error&) {
      // imdecode decides, as imread would.
    }
  }
  // A view of the bytes: imdecode only reads its buffer.
  const cv::Mat encoded(1, static_cast<int>(input.bytes.size()), CV_8U, const_cast<char*>(input.bytes.data()));
  return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

}  // namespace

std::string vintrel::refusal_before_decoding(const image_input& input) {
  if (input.from_memory) {
    // OpenCV takes a buffer's length as an int.
    if (input.bytes.size() > static_cast<std::size_t>(INT_MAX)) {
      return "encoded image of " + std::to_string(input.bytes.size()) + " bytes is more than a decoder takes";
    }
    memory_buffer buffer(input.bytes);
    std::istream in(&buffer);
    return vintrel::decoding_refusal(in);
  }
  const std::string kind_problem =
      vintrel::regular_file_problem(input.name, "image file missing", "image path is not a regular file");
  if (!kind_problem.empty()) return kind_problem;
  std::ifstream in(input.name, std::ios::binary);
  if (!in.is_open()) return std::string("image file cannot be opened: ") + std::strerror(errno);
  return vintrel::decoding_refusal(in);
}

vintrel::decoded_image vintrel::image_decoder::decode(const image_input& input) const {
  if (input.from_memory) {
    throw std::logic_error(vintrel::printable(input.name) + ": this image decoder decodes files only");
  }
  return decode(input.name);
}

const vintrel::image_decoder& vintrel::full_image_decoder() {
  static const whole_image_decoder decoder;
  return decoder;
}

vintrel::decoded_image vintrel::decode_image(const image_input& input) {
  const std::string refusal = refusal_before_decoding(input);
  if (!refusal.empty()) throw vintrel::data_error(vintrel::printable(input.name) + ": " + refusal);
  decoded_image decoded;
  {
    const decode_charge charge;
    decoded.pixels = input.from_memory ? decode_in_memory(input) : cv::imread(input.name, cv::IMREAD_COLOR);
  }
  if (decoded.pixels.empty()) throw vintrel::data_error(vintrel::printable(input.name) + ": image cannot be decoded");
  decoded.frame.whole = decoded.pixels.size();
  return decoded;
}
