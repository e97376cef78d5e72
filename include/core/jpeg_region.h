#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "core/image_input.h"

// Reading a JPEG's header without decoding it, and decoding one rectangle of
// it at a DCT reduction (1/1, 1/2, 1/4, 1/8) through libjpeg(-turbo), so a
// caller that keeps a small part of a large photograph decodes little more
// than that part.
//
// Frames. The *stored* frame is the pixel grid the file codes (its SOF
// size). The *oriented* frame is the stored one after the EXIF orientation,
// exactly as cv::imread(IMREAD_COLOR) turns it (OpenCV's flips and transposes,
// with the orientation read as OpenCV reads it, quirks included, so that a
// region decoded here and a crop of imread's result never disagree about
// which way is up). Every rectangle a caller passes or gets back lives in the
// oriented frame.
//
// Pixels. A region decoded at reduction 1 equals the same crop of
// cv::imread(path, IMREAD_COLOR) byte for byte; at reduction r it equals the
// same crop of cv::imread(path, IMREAD_REDUCED_COLOR_r) byte for byte (the
// same library, the same slow integer IDCT and fancy upsampling, and a
// decoded band widened beyond the region so that upsampling at the band's
// edges cannot reach the region). Both hold for every sampling layout (see
// Columns), grey, CMYK/YCCK (converted as OpenCV converts them),
// progressive, arithmetic-coded and truncated files.
//
// Columns. libjpeg decodes only a band of columns (jpeg_crop_scanline) where
// that was tested to give imread's pixels: for the sampling layouts and
// reductions of a table in jpeg_region.cpp (4:2:0, 4:2:2, 4:4:0, 4:4:4,
// 4:1:1, the other luma factors up to 4 over 1x1 chroma, CMYK, YCCK, among
// others). libjpeg-turbo 2.1 crops some layouts wrong
// (luma 4x2 or 2x4 over 1x1 chroma at 1/2 and 1/4: bands of wrong and
// partly uninitialised, so run-dependent, pixels); a file of any layout or
// reduction outside the table is decoded across its whole width at the
// asked reduction instead, still only down to the region's last row.
//
// Failures. libjpeg's fatal errors come back (by longjmp to the decoding
// function, never exit()) as std::runtime_error "<file>: <libjpeg's
// message>". Warnings (corrupt or missing data that libjpeg decodes past,
// e.g. a truncated file, whose missing rows libjpeg fills as imread's do) are
// never printed: they are counted in the result, with the first message, so
// the caller decides what a damaged file is worth.
//
// Thread safety: every call owns its decoder; calls run concurrently freely.

namespace vintrel {

// The colour model a JPEG's components code, as libjpeg infers it from the
// component count and the JFIF/Adobe markers.
enum class jpeg_colour { grey, ycbcr, rgb, cmyk, ycck, unknown };

// What a JPEG's header declares, read up to its first scan.
struct jpeg_header {
  int width = 0;   // stored frame, pixels (1 .. 65535)
  int height = 0;  // stored frame, pixels (1 .. 65535)
  int components = 0;
  jpeg_colour colour = jpeg_colour::unknown;
  bool progressive = false;
  // Each component's horizontal x vertical sampling factors, in frame
  // order: "2x2,1x1,1x1" for 4:2:0, "1x1" for most grey files.
  std::string sampling;
  // The EXIF orientation cv::imread applies, 1..8 (1: none, also when the
  // file has no EXIF data or an unreadable or out-of-range tag).
  int orientation = 1;

  // The size of the oriented frame: width and height swapped for 5..8.
  cv::Size oriented_size() const;
  // The oriented frame's size when decoded at `reduction` (1, 2, 4 or 8):
  // ceil(stored size / reduction) per axis, then oriented, as libjpeg and
  // imread's IMREAD_REDUCED_* flags size it.
  cv::Size oriented_size(int reduction) const;
};

// Reads the header of the JPEG `input` names (a file, or bytes in memory):
// the bytes up to its first scan (SOS) only. Throws std::runtime_error
// "<name>: <why>" when the file cannot be opened or is not a JPEG with an
// image.
jpeg_header read_jpeg_header(const image_input& input);

// The orientation (1..8) cv::imread reads from an APP1 segment's payload
// (the bytes after its length field; any size, any content): 1 when it
// holds none. Exposed for its tests.
int exif_orientation(const unsigned char* payload, std::size_t size);

// The largest reduction among 1, 2, 4 and 8 that keeps a `region` of the
// full-resolution image at least `output` pixels along both axes once
// reduced (region.width >= output.width * r and the same for the heights),
// so the resample that follows only ever shrinks. 1 when even r = 2 would
// not keep that, or when a size is not positive.
int choose_reduction(cv::Size region, cv::Size output);

// A region decoded at a reduction.
struct jpeg_region {
  cv::Mat pixels;  // CV_8UC3 BGR, rect.height x rect.width
  // The decoded rectangle in the oriented frame *at the reduction*
  // (0 <= rect within oriented_size(reduction)), covering the requested
  // full-resolution region: floor(x / r) .. ceil((x + w) / r + origin) per
  // axis, clipped.
  cv::Rect rect;
  int reduction = 1;
  // Where the full-resolution frame lies in the reduced one: full-resolution
  // edge coordinate e (pixel u spans u .. u + 1) is reduced edge coordinate
  // e / reduction + origin, per axis, so pixel u lies in reduced pixel
  // floor(u / r + origin). libjpeg reduces the *stored* frame from its
  // origin: along an oriented axis the orientation reverses, a side of N
  // pixels ends at ceil(N / r) and origin is ceil(N / r) - N / r (0 when r
  // divides N); along the others origin is 0.
  cv::Point2d origin;
  jpeg_header header;
  // Whether libjpeg decoded only a band of columns: false when the band
  // spans the picture's width, or when the sampling's crop is not known
  // good at this reduction and whole rows were decoded instead.
  bool column_crop = false;
  // libjpeg's warnings while decoding (0 for a sound file), and the first.
  int warnings = 0;
  std::string first_warning;
};

// Decodes the part of the JPEG `input` names (a file, or bytes in memory,
// which decode as the same bytes in a file do) that covers `region` (oriented
// frame, full-resolution pixels; clipped to the image, must keep at least
// one pixel) at `reduction` (1, 2, 4 or 8), reading rows only down to the
// region's last one. Every returned byte was decoded: libjpeg must deliver
// each row asked for. Throws std::invalid_argument for another reduction or
// a region outside the image, and std::runtime_error "<name>: <why>" for a
// file that cannot be opened, is not a decodable JPEG, declares more than
// `max_pixels` pixels (checked before any pixel memory is allocated), or
// whose rows libjpeg does not all deliver.
jpeg_region decode_jpeg_region(const image_input& input, cv::Rect region, int reduction, std::int64_t max_pixels);

}  // namespace vintrel
