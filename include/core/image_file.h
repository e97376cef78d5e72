#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "core/image_input.h"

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

// Decodes the image `input` names (a file, or bytes in memory) as 3-channel
// 8-bit BGR, the whole picture at full size, after its EXIF orientation. A
// file that is missing, not a regular file or cannot be opened, and an image
// whose header check refuses it (an unknown format, a header that is
// malformed or does not end within max_header_bytes, more than
// max_image_pixels, a TIFF strip or tile of more than max_piece_bytes) is
// refused before decoding. A refused or undecodable image throws data_error
// "<name>: <problem>". Bytes in memory decode to the pixels the same bytes
// in a file do. Safe to call concurrently. Every dataset format loads its
// images through here; the dataset layer puts them into samples.
decoded_image decode_image(const image_input& input);

// Why the image `input` names must not be decoded, or "" when it may: a
// missing file, anything but a regular file (a FIFO would block the decoder
// for ever, a directory has no pixels), a file that cannot be opened, or
// what the header check refuses (see decoding_refusal), which reads bytes
// in memory the same way. decode_image refuses exactly these.
std::string refusal_before_decoding(const image_input& input);

// How a dataset turns an image file into pixels. The datasets decode through
// one (dataset::load_with), so a loader can decode only what its chain
// keeps.
class image_decoder {
 public:
  virtual ~image_decoder() = default;
  // Decodes `input` as decode_image does (the same refusals, data_error
  // "<name>: <problem>" for an image that cannot be decoded), a file or
  // bytes in memory alike, though the pixels may be any part of the
  // picture at any size, as the decoder's caller planned it (frame.planned
  // says which); frame.whole is the whole picture's size all the same.
  // The datasets call this one. Its default passes a file on to
  // decode(path) and refuses bytes in memory with std::logic_error (a
  // decoder of files only); the library's decoders take both.
  // Safe to call concurrently.
  virtual decoded_image decode(const image_input& input) const;
  // Decodes the file at `path`, as above.
  virtual decoded_image decode(const std::string& path) const = 0;
};

// decode_image as an image_decoder: the whole picture at full size.
const image_decoder& full_image_decoder();

}  // namespace vintrel
