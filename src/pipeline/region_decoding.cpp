// One region of a JPEG chosen from its header, or the whole picture.

#include "pipeline/region_decoding.h"

#include <optional>
#include <stdexcept>

#include "core/decode_clock.h"
#include "core/errors.h"
#include "core/image_header.h"

namespace vintrel {

decoded_image decode_region_or_whole(const image_input& input,
                                     const std::function<region_request(const jpeg_header&)>& choose,
                                     const std::function<cv::Mat(jpeg_region&)>& make) {
  const std::string& path = input.name;  // a file's path, or the name of bytes in memory
  if (!refusal_before_decoding(input).empty()) return full_image_decoder().decode(input);
  // The header, the region and `make` are this decode; a fallback to the
  // full decoder charges its own.
  std::optional<decode_charge> charge(std::in_place);
  jpeg_header header;
  try {
    header = read_jpeg_header(input);
  } catch (const std::runtime_error&) {
    // Not a JPEG, or one this reader refuses: OpenCV decodes it as before.
    charge->hand_on();
    charge.reset();
    return full_image_decoder().decode(input);
  }
  const region_request request = choose(header);
  jpeg_region decoded;
  try {
    decoded = decode_jpeg_region(input, request.region, request.reduction, max_image_pixels);
  } catch (const std::runtime_error& error) {
    // OpenCV decides, as on the full path: a file the region decoder gives
    // up on but imread decodes is a sample; when imread gives up too,
    // libjpeg's reason says why.
    charge->hand_on();
    charge.reset();
    try {
      return full_image_decoder().decode(input);
    } catch (const data_error&) {
      std::string reason = error.what();
      if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
      throw data_error(printable(path) + ": image cannot be decoded (" + printable(reason) + ")");
    }
  }
  cv::Mat pixels = make(decoded);
  charge.reset();
  return {pixels, {header.oriented_size(), true}};
}

}  // namespace vintrel
