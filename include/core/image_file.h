#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace vintrel {

// What a decode made of the picture, besides its pixels: what a dataset
// hands back to its caller.
struct image_frame {
  // The whole picture (after its EXIF orientation): the frame the
  // annotation's boxes refer to.
  cv::Size whole;
  // True when the pixels are what the decoder's caller planned (any part of
  // the picture at any size), false when they are the whole picture at full
  // size.
  bool planned = false;
};

// What a decoder produced for one image file: pixels and their frame, for
// the dataset layer to put into a sample.
struct decoded_image {
  // 3-channel 8-bit BGR, as `frame` says.
  cv::Mat pixels;
  image_frame frame;
};

// Decodes the image at `path` as 3-channel 8-bit BGR, the whole picture at
// full size. A file that is missing, not a regular file or cannot be opened,
// and one whose header check refuses it (an unknown format, a header that is
// malformed or does not end within max_header_bytes, more than
// max_image_pixels, a TIFF strip or tile of more than max_piece_bytes) is
// refused before decoding. A refused or undecodable file throws data_error
// "<path>: <problem>". Safe to call concurrently. Every dataset format loads
// its images through here; the dataset layer puts them into samples.
decoded_image decode_image(const std::string& path);

// Why the image at `path` must not be decoded, or "" when it may: a missing
// file, anything but a regular file (a FIFO would block the decoder for
// ever, a directory has no pixels), a file that cannot be opened, or what
// the header check refuses (see decoding_refusal). decode_image refuses
// exactly these.
std::string refusal_before_decoding(const std::string& path);

// How a dataset turns an image file into pixels. The datasets decode through
// one (dataset::load_with), so a loader can decode only what its chain
// keeps.
class image_decoder {
 public:
  virtual ~image_decoder() = default;
  // Decodes as decode_image does (the same refusals, data_error
  // "<path>: <problem>" for a file that cannot be decoded), though the
  // pixels may be any part of the picture at any size, as the decoder's
  // caller planned it (frame.planned says which); frame.whole is the whole
  // picture's size all the same.
  // Safe to call concurrently.
  virtual decoded_image decode(const std::string& path) const = 0;
};

// decode_image as an image_decoder: the whole picture at full size.
const image_decoder& full_image_decoder();

}  // namespace vintrel
