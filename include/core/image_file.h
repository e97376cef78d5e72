#pragma once

#include <string>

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

}  // namespace vintrel
