// Fuzzes the image-header reader that guards decoding. Any bytes must be read
// without a fault, and where the check accepts the bytes (it gives a size)
// and OpenCV decodes them, both must agree: the pixel limit relies on the
// declared size being the size the decoder allocates. Bytes the check
// refuses are never decoded, so OpenCV's view of them does not matter.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/image_header.h"
#include "fuzz_files.h"

namespace {

// Decoding is tried only below this many declared pixels, to keep runs fast.
constexpr std::int64_t max_decoded_pixels = std::int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cv::setNumThreads(1);
    return true;
  }();
  (void)quiet;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const vintrel::image_header header = vintrel::read_image_header(in);
  // Exactly one of a size and a refusal; a refused file is never decoded.
  FUZZ_CHECK(header.size.has_value() == header.refusal.empty());
  FUZZ_CHECK(header.size.has_value() <= !header.format.empty());
  if (!header.size) return 0;
  const vintrel::image_dimensions declared = *header.size;
  FUZZ_CHECK(declared.width >= 0 && declared.height >= 0);
  if (declared.more_pixels_than(max_decoded_pixels)) return 0;
  // What the loader refuses (a piece beyond max_piece_bytes) is not decoded
  // either; what it accepts may take no more than its limits allow, which
  // the run's malloc limit holds the decoder to.
  std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
  if (!vintrel::decoding_refusal(again).empty()) return 0;
  const std::vector<std::uint8_t> bytes(data, data + size);
  cv::Mat decoded;
  try {
    decoded = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return 0;
  }
  if (decoded.empty()) return 0;
  // The decoder may turn the image by its orientation tag (TIFF applies
  // Orientation 5 to 8 even when told to ignore it): the same pixels, with
  // the sides swapped, so the pixel limit still holds.
  const bool as_declared = decoded.cols == declared.width && decoded.rows == declared.height;
  const bool turned = decoded.cols == declared.height && decoded.rows == declared.width;
  FUZZ_CHECK(as_declared || turned);
  return 0;
}
