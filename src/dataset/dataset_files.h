#pragma once

// What the COCO, YOLO and class-folder readers share: which files are
// images, folder listings, the names file, fingerprints and decoding images
// into samples, with their problems collected.

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image_file.h"
#include "data/box.h"
#include "data/data_class.h"

namespace vintrel {

// True when the part of `file_name` after its last '.' is, ignoring ASCII
// case, one of the image extensions whose formats the image guard admits:
// bmp dib jpeg jpg jpe png webp pbm pgm ppm pxm pnm sr ras tiff tif.
bool has_image_extension(const std::string& file_name);

// `dir` with a "/" appended unless it is empty (the current directory) or
// already ends in one, ready to have a file name appended.
std::string with_trailing_slash(std::string dir);

// Throws file_missing_error "<what> <dir>: ..." unless `dir` names an
// existing directory (symbolic links followed; "" is the current directory).
void require_directory(const std::string& dir, const std::string& what);

// The file names directly in the directory `dir` ("" is the current one)
// that are images: regular files (symbolic links followed) with an image
// extension. Hidden names (starting with '.') are skipped. Sorted by byte
// value. Throws file_missing_error naming `dir` when it cannot be listed.
std::vector<std::string> image_files_in(const std::string& dir);

// The names of the sub-folders of `dir` (symbolic links followed), hidden
// ones skipped, sorted by byte value. Throws file_missing_error naming `dir`
// when it cannot be listed.
std::vector<std::string> subfolders_of(const std::string& dir);

// "" when `name`, a file name read from an index or annotation file, stays
// inside the folder it is joined to; otherwise the problem line
// "<what> \"<name>\": <why>, refused: it could name a file outside
// <folder>". Decided on the text alone, so that symbolic links inside the
// dataset keep working: a name is refused when it is absolute (starts with
// '/') or has a ".." component.
std::string outside_folder_problem(const std::string& what, const std::string& name, const std::string& folder);

// The lines of a class-name file, kept as the VOC class-name file keeps
// them: split at line feeds only (a carriage return stays in its line),
// empty lines kept, nothing after a final line feed. Throws
// file_missing_error "<what> <path>: ..." when the path is missing, not a
// regular file or cannot be read.
std::vector<std::string> read_names_file(const std::string& path, const std::string& what);

// A dataset fingerprint: "<format>:<number of names>:<digest_of_names>".
std::string fingerprint_of(const std::string& format, const std::vector<std::string>& names);

// Decodes the image `image` names (a file, or bytes in memory) with
// `decoder` into `sample`: sets its source and working image (the decoded
// pixels, which may be only part of the picture as the decoder's caller
// planned it), its name (image.name), its label
// type and the 8-bit flag, and drops its heatmaps (clearing the heatmap
// flag). Returns the decoder's frame: the whole picture's size (the frame
// the annotation's boxes refer to) and whether the pixels are planned. A file the decoder refuses or cannot decode still fills the
// sample (with empty matrices) and then throws the decoder's data_error
// "<name>: <problem>". Safe to call concurrently for distinct samples.
image_frame decode_image_into(data_class& sample, const image_input& image, LABEL_TYPE label_type,
                              const image_decoder& decoder = full_image_decoder());

// decode_image_into, with its data_error (or any other error but memory
// exhaustion) appended to `image_problems` as one "<name>: <problem>" line
// instead of thrown. Returns the decode's frame when the image was decoded,
// nothing when it was not.
std::optional<image_frame> decode_collecting(data_class& sample, const image_input& image, LABEL_TYPE label_type,
                                             std::vector<std::string>& image_problems,
                                             const image_decoder& decoder = full_image_decoder());

}  // namespace vintrel
