#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "data/data_class.h"

namespace vintrel {

// Decodes the image at `path` as 3-channel 8-bit BGR into `sample`: sets its
// source and working image, its name (`path`), its label type and the 8-bit
// flag, and drops its heatmaps (clearing the heatmap flag). A file that is
// missing, not a regular file or cannot be opened, and one whose header check
// refuses it (an unknown format, a header that is malformed or does not end
// within max_header_bytes, more than max_image_pixels, a TIFF strip or tile
// of more than max_piece_bytes) is refused before decoding. A refused or
// undecodable file still fills the sample (with empty matrices) and then
// throws data_error "<path>: <problem>". Safe to call concurrently for
// distinct samples. Every dataset format loads its images through here.
void decode_image_into(data_class& sample, std::string path, LABEL_TYPE label_type);

// Why the image at `path` must not be decoded, or "" when it may: a missing
// file, anything but a regular file (a FIFO would block the decoder for
// ever, a directory has no pixels), a file that cannot be opened, or what
// the header check refuses (see decoding_refusal). decode_image_into
// refuses exactly these.
std::string refusal_before_decoding(const std::string& path);

// How a dataset turns an image file into a sample's pixels. The datasets
// decode through one (dataset::load_with), so a loader can decode only what
// its chain keeps.
class image_decoder {
 public:
  virtual ~image_decoder() = default;
  // Fills `sample` as decode_image_into does (the same refusals, the same
  // fields set, data_error "<path>: <problem>" for a file that cannot be
  // decoded), though its image may be any part of the picture at any size,
  // as the decoder's caller planned it. Returns the size of the whole
  // picture (after its EXIF orientation): the frame the annotation's boxes
  // refer to. Safe to call concurrently for distinct samples.
  virtual cv::Size decode(data_class& sample, const std::string& path, LABEL_TYPE label_type) const = 0;
};

// decode_image_into as an image_decoder: the whole picture at full size.
const image_decoder& full_image_decoder();

}  // namespace vintrel
