#pragma once

// Decoding one region of a JPEG, chosen from its header, into the pixels a
// loader's decoder delivers, with the full decode where the region decoder
// cannot serve: what the planned decoder (pipeline/sample_plan.h) and the
// fitted decoder (pipeline/fitted_decoding.h) share.

#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "core/image_file.h"
#include "core/jpeg_region.h"

namespace vintrel {

// The region of a picture a decoder asks for: oriented frame, full
// resolution pixels (inside the picture, at least one pixel), decoded at
// `reduction` (1, 2, 4 or 8).
struct region_request {
  cv::Rect region;
  int reduction = 1;
};

// Decodes `input` (a file, or bytes in memory; `path` below is its name) as
// follows:
// - a file refused before decoding (refusal_before_decoding), or one whose
//   header read_jpeg_header refuses (not a JPEG, or one it cannot read):
//   decode_image's whole picture, its frame not planned;
// - otherwise the region `choose(header)` asks for, decoded by
//   decode_jpeg_region (max_image_pixels), from which `make` makes the
//   decode's pixels (it may change the region's); the frame is
//   {header.oriented_size(), planned};
// - a JPEG the region decoder gives up on is decoded by decode_image
//   (unplanned) when imread can, else it is data_error "<path>: image
//   cannot be decoded (<libjpeg's reason>)".
// The header, the region and `make` are charged as one decode of the
// calling thread (decode_charge); a fallback charges its own. Safe to call
// concurrently when `choose` and `make` are.
decoded_image decode_region_or_whole(const image_input& input,
                                     const std::function<region_request(const jpeg_header&)>& choose,
                                     const std::function<cv::Mat(jpeg_region&)>& make);

}  // namespace vintrel
