// The header check that guards decoding: the format is told by content, the
// declared size is the size the decoder allocates, and anything the check
// cannot read within its byte budget is refused.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/errors.h"
#include "core/image_file.h"
#include "core/image_header.h"

namespace {

vintrel::image_header header_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return vintrel::read_image_header(in);
}

std::string refusal_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return vintrel::decoding_refusal(in);
}

std::string encoded(const std::string& extension, int rows, int cols, int type = CV_8UC3) {
  cv::Mat image(rows, cols, type, cv::Scalar::all(90));
  std::vector<uchar> buffer;
  EXPECT_TRUE(cv::imencode(extension, image, buffer)) << extension;
  return std::string(buffer.begin(), buffer.end());
}

// The size OpenCV's decoder gives the bytes (0 x 0 when it cannot decode).
cv::Size decoded_size(const std::string& bytes) {
  const std::vector<uchar> buffer(bytes.begin(), bytes.end());
  return cv::imdecode(buffer, cv::IMREAD_COLOR).size();
}

std::string big_endian_32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string big_endian_16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string little_endian_16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

std::string little_endian_32(std::uint32_t v) { return little_endian_16(v) + little_endian_16(v >> 16); }

// A PNG signature and IHDR chunk declaring the given size, with no pixel data.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian_32(13) + "IHDR" + big_endian_32(width) +
         big_endian_32(height) + std::string("\x08\x02\x00\x00\x00", 5) + big_endian_32(0);
}

// A baseline JPEG frame header declaring the size.
std::string jpeg_frame(std::uint32_t width, std::uint32_t height) {
  return std::string("\xFF\xC0\x00\x11\x08", 5) + big_endian_16(height) + big_endian_16(width) +
         std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 10);
}

const std::string start_of_image("\xFF\xD8", 2);
const std::string empty_comment("\xFF\xFE\x00\x02", 4);

// One little-endian TIFF directory entry (tag, type, count, value).
std::string tiff_entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
  return little_endian_16(tag) + little_endian_16(type) + little_endian_32(count) + little_endian_32(value);
}

// A little-endian TIFF whose first directory, `padding` bytes after the
// 8-byte header, holds `entries`.
std::string tiff_with(const std::vector<std::string>& entries, std::uint32_t padding = 0) {
  std::string tiff = std::string("II*\0", 4) + little_endian_32(8 + padding) + std::string(padding, '\0');
  tiff += little_endian_16(static_cast<std::uint32_t>(entries.size()));
  for (const std::string& entry : entries) tiff += entry;
  return tiff + little_endian_32(0);
}

constexpr std::uint32_t tiff_short = 3, tiff_long = 4, tiff_rational = 5;

}  // namespace

TEST(ImageHeader, MatchesTheEncodedSizeForEveryReadFormat) {
  const struct {
    const char* extension;
    int type;
    const char* format;
  } formats[] = {{".png", CV_8UC3, "PNG"},  {".png", CV_16UC1, "PNG"}, {".png", CV_8UC4, "PNG"},
                 {".jpg", CV_8UC3, "JPEG"}, {".jpg", CV_8UC1, "JPEG"}, {".bmp", CV_8UC3, "BMP"},
                 {".webp", CV_8UC3, "WebP"}, {".tif", CV_8UC3, "TIFF"}, {".tif", CV_16UC1, "TIFF"},
                 {".ppm", CV_8UC3, "PNM"},  {".pgm", CV_8UC1, "PNM"},  {".pbm", CV_8UC1, "PNM"},
                 {".ras", CV_8UC3, "Sun raster"}};
  const cv::Size sizes[] = {{1, 1}, {37, 5}, {300, 211}};
  for (const auto& format : formats) {
    for (const cv::Size& size : sizes) {
      const vintrel::image_header header = header_of(encoded(format.extension, size.height, size.width, format.type));
      EXPECT_EQ(header.format, format.format) << format.extension << " " << size;
      ASSERT_TRUE(header.size.has_value()) << format.extension << " " << size << ": " << header.refusal;
      EXPECT_TRUE(header.refusal.empty()) << format.extension;
      EXPECT_EQ(header.size->width, size.width) << format.extension << " " << size;
      EXPECT_EQ(header.size->height, size.height) << format.extension << " " << size;
    }
  }
}

TEST(ImageHeader, ReadsAHeaderThatDeclaresMoreThanTheFileHolds) {
  const vintrel::image_header header = header_of(png_header(100000, 90000));
  ASSERT_TRUE(header.size.has_value());
  EXPECT_EQ(header.size->width, 100000);
  EXPECT_EQ(header.size->height, 90000);
  EXPECT_EQ(refusal_of(png_header(100000, 90000)),
            "image of 100000 x 90000 pixels exceeds the limit of 67108864 pixels");
  EXPECT_EQ(refusal_of(png_header(8192, 8192)), "");
}

TEST(ImageHeader, PixelLimitHoldsAtItsEdgeAndForTheLargestDeclarableSize) {
  const struct {
    std::int64_t width, height;
    bool over;
  } cases[] = {{8192, 8192, false}, {8192, 8193, true}, {1, vintrel::max_image_pixels, false},
               {vintrel::max_image_pixels + 1, 1, true}, {0, 0xFFFFFFFF, false}, {0xFFFFFFFF, 0xFFFFFFFF, true}};
  for (const auto& c : cases) {
    EXPECT_EQ((vintrel::image_dimensions{c.width, c.height}.more_pixels_than(vintrel::max_image_pixels)), c.over)
        << c.width << " x " << c.height;
  }
  // The largest a PNG header can declare, whose pixel count overflows 64 bits.
  EXPECT_NE(refusal_of(png_header(0xFFFFFFFF, 0xFFFFFFFF)), "");
}

TEST(ImageHeader, FindsTheJpegFrameHeaderAfterOtherSegments) {
  // An APP1 segment of 300 bytes, a comment with 0xFF bytes inside, then a
  // frame header: height 513, width 1025.
  const std::string jpeg = start_of_image + std::string("\xFF\xE1\x01\x2C", 4) + std::string(298, 'x') +
                           std::string("\xFF\xFE\x00\x06\xFF\xFF\xFF\xFF", 8) + jpeg_frame(1025, 513);
  const vintrel::image_header header = header_of(jpeg);
  ASSERT_TRUE(header.size.has_value()) << header.refusal;
  EXPECT_EQ(header.size->width, 1025);
  EXPECT_EQ(header.size->height, 513);
}

TEST(ImageHeader, PaddingBeforeTheJpegFrameHeaderDoesNotHideItsSize) {
  // 4100 empty comments (16 KB) before a frame of 12000 x 12000: the size is
  // found and refused however many segments come first.
  std::string jpeg = start_of_image;
  for (int k = 0; k < 4100; ++k) jpeg += empty_comment;
  jpeg += jpeg_frame(12000, 12000);
  EXPECT_EQ(refusal_of(jpeg), "image of 12000 x 12000 pixels exceeds the limit of 67108864 pixels");

  // A real small JPEG behind the same padding is read and decodes to the
  // size read.
  const std::string small = encoded(".jpg", 9, 13);
  std::string padded = start_of_image;
  for (int k = 0; k < 4100; ++k) padded += empty_comment;
  padded += small.substr(2);
  const vintrel::image_header header = header_of(padded);
  ASSERT_TRUE(header.size.has_value()) << header.refusal;
  EXPECT_EQ(cv::Size(static_cast<int>(header.size->width), static_cast<int>(header.size->height)),
            decoded_size(padded));
  EXPECT_EQ(decoded_size(padded), cv::Size(13, 9));
}

TEST(ImageHeader, AHeaderThatDoesNotEndWithinTheBudgetIsRefusedAfterReadingOnlyTheBudget) {
  const std::string tail = "no header end within the budget";
  const auto budget = static_cast<std::size_t>(vintrel::max_header_bytes);
  const struct {
    const char* what;
    std::string bytes;
    const char* refusal;
  } cases[] = {
      // Stray bytes (skipped like fill bytes) and then a frame header.
      {"JPEG frame after 16 MiB of zeros", start_of_image + empty_comment + std::string(budget, '\0') + jpeg_frame(8, 8),
       "JPEG header does not end within the first 16777216 bytes"},
      // Full comment segments of 65535 bytes, up to the budget and past it.
      {"JPEG frame after 257 comments of 64 KiB",
       [] {
         std::string jpeg = start_of_image;
         for (int k = 0; k < 257; ++k) jpeg += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
         return jpeg + jpeg_frame(8, 8);
       }(),
       "JPEG header does not end within the first 16777216 bytes"},
      {"PPM with a comment of 16 MiB", "P6\n#" + std::string(budget, 'c') + "\n4 4\n255\n",
       "PNM header does not end within the first 16777216 bytes"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes + tail);
    const vintrel::image_header header = vintrel::read_image_header(in);
    EXPECT_FALSE(header.size.has_value()) << c.what;
    EXPECT_EQ(header.refusal, c.refusal) << c.what;
    EXPECT_LE(static_cast<std::int64_t>(in.tellg()), vintrel::max_header_bytes) << c.what;
  }
  // Just within the budget (the first 132 bytes are read twice), the same
  // padding is read through.
  const std::string within = start_of_image + empty_comment + std::string(budget - 1024, '\0') + jpeg_frame(8, 8);
  EXPECT_TRUE(header_of(within).size.has_value());
}

TEST(ImageHeader, PnmFieldsAreReadAsTheDecoderReadsThem) {
  const struct {
    const char* what;
    std::string header;
    int width, height;
  } cases[] = {
      {"plain", "P6\n5 3\n255\n", 5, 3},
      {"comments and blanks", "P6 #one\n #two\r\t5\n#three\n3 255\n", 5, 3},
      {"carriage returns only", "P6\r4\r6\r255\r", 4, 6},
  };
  for (const auto& c : cases) {
    std::string bytes = c.header;
    const bool grey = c.header[1] == '5';
    bytes += std::string(static_cast<std::size_t>(c.width * c.height * (grey ? 1 : 3)), '\x40');
    const vintrel::image_header header = header_of(bytes);
    ASSERT_TRUE(header.size.has_value()) << c.what << ": " << header.refusal;
    EXPECT_EQ(header.size->width, c.width) << c.what;
    EXPECT_EQ(header.size->height, c.height) << c.what;
    EXPECT_EQ(decoded_size(bytes), cv::Size(c.width, c.height)) << c.what;
  }
  EXPECT_EQ(refusal_of("P6\n99999 99999\n255\n"), "image of 99999 x 99999 pixels exceeds the limit of 67108864 pixels");
  EXPECT_EQ(header_of("P6\n2147483648 1\n255\n").refusal, "PNM header is cut short or malformed");
  EXPECT_EQ(header_of("P6\nx5 5\n255\n").refusal, "PNM header is cut short or malformed");
}

TEST(ImageHeader, TiffSizeComesFromTheFirstDirectoryWhereverItLies) {
  const std::string width_short = tiff_entry(256, tiff_short, 1, 3000);
  const std::string height_long = tiff_entry(257, tiff_long, 1, 40000);
  const vintrel::image_header far = header_of(tiff_with({tiff_entry(254, tiff_long, 1, 0), width_short, height_long}, 5000));
  ASSERT_TRUE(far.size.has_value()) << far.refusal;
  EXPECT_EQ(far.format, "TIFF");
  EXPECT_EQ(far.size->width, 3000);
  EXPECT_EQ(far.size->height, 40000);
  EXPECT_EQ(refusal_of(tiff_with({width_short, height_long})),
            "image of 3000 x 40000 pixels exceeds the limit of 67108864 pixels");

  // Big-endian: a SHORT sits in the first two bytes of the value field.
  std::string big = std::string("MM\0*", 4) + big_endian_32(8) + big_endian_16(2);
  big += big_endian_16(256) + big_endian_16(tiff_short) + big_endian_32(1) + big_endian_16(700) + big_endian_16(0);
  big += big_endian_16(257) + big_endian_16(tiff_long) + big_endian_32(1) + big_endian_32(90);
  const vintrel::image_header header = header_of(big + big_endian_32(0));
  ASSERT_TRUE(header.size.has_value()) << header.refusal;
  EXPECT_EQ(header.size->width, 700);
  EXPECT_EQ(header.size->height, 90);

  const struct {
    const char* what;
    std::string bytes;
  } malformed[] = {
      {"no height", tiff_with({width_short})},
      {"width twice", tiff_with({width_short, tiff_entry(256, tiff_short, 1, 3), height_long})},
      {"width of another type", tiff_with({tiff_entry(256, tiff_rational, 1, 0), height_long})},
      {"width with two values", tiff_with({tiff_entry(256, tiff_short, 2, 3), height_long})},
      {"directory beyond the end", std::string("II*\0", 4) + little_endian_32(1000000)},
      {"directory cut short", tiff_with({width_short, height_long}).substr(0, 20)},
  };
  for (const auto& c : malformed) EXPECT_EQ(header_of(c.bytes).refusal, "TIFF header is cut short or malformed") << c.what;
}

TEST(ImageHeader, FormatsTheCheckDoesNotReadAreRefused) {
  const std::string not_recognised =
      "image format not recognised: only PNG, JPEG, BMP, WebP, TIFF, PBM/PGM/PPM and Sun raster images are read";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\xFF"},
      {"text", "this is not an image\n"},
      {"GIF", "GIF89a\x04\x00\x04\x00"},
      {"Radiance HDR", encoded(".hdr", 4, 4, CV_32FC3)},
      {"PFM", encoded(".pfm", 4, 4, CV_32FC3)},
      {"PAM", encoded(".pam", 4, 4)},
      {"JPEG 2000", encoded(".jp2", 64, 64)},
      {"BigTIFF", std::string("II+\0\x08\0\0\0", 8)},
      // Signatures the decoders do not claim: without the blank after the
      // magic, or the third byte of a JPEG, OpenCV's PNM and JPEG decoders
      // pass the file on.
      {"PPM magic without a blank", "P60 0\n255\n"},
      {"JPEG start without a marker after it", std::string("\xFF\xD8\x00\xFF\xC0", 5) + std::string(40, 'j')},
      // OpenCV's DICOM decoder claims any file with "DICM" at byte 128 that
      // no other decoder claims, and its reader aborts the process on a file
      // it cannot read (found by the header fuzzer with the PPM case above).
      {"DICOM signature after a PNM-like start", "P6000000000000000'000000PNM" + std::string(101, '0') + "DICM000"},
      {"DICOM signature inside a PNG", [] {
         std::string png = encoded(".png", 40, 40);
         png.replace(128, 4, "DICM");
         return png;
       }()},
  };
  for (const auto& c : cases) {
    const vintrel::image_header header = header_of(c.bytes);
    EXPECT_EQ(header.format, "") << c.what;
    EXPECT_FALSE(header.size.has_value()) << c.what;
    EXPECT_EQ(header.refusal, not_recognised) << c.what;
  }
  // OpenCV itself decodes most of them: refusing is what keeps the limit.
  EXPECT_EQ(decoded_size(encoded(".hdr", 4, 4, CV_32FC3)), cv::Size(4, 4));
}

TEST(ImageHeader, CutShortOrMalformedHeadersAreRefused) {
  const std::string png = encoded(".png", 4, 4);
  const std::string jpg = encoded(".jpg", 4, 4);
  const struct {
    const char* what;
    std::string bytes;
    const char* format;
  } cases[] = {
      {"PNG cut before IHDR", png.substr(0, 15), "PNG"},
      {"JPEG start of image and a marker's first byte only", jpg.substr(0, 3), "JPEG"},
      {"JPEG cut inside the first segment", jpg.substr(0, 5), "JPEG"},
      {"JPEG with a segment length below 2", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6), "JPEG"},
      {"JPEG reaching scan data before a frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "JPEG"},
      // Found by the header fuzzer: a BMP declaring a width of -184514048.
      {"BMP with a negative width",
       std::string("BM\xea\0\0\0M\xea\0\0M\xea\0\0\0\0\0\0\0\x8a\0\xf5\xf6\0\0\0\0\0\0\0\0", 30), "BMP"},
      {"WebP with an unknown chunk", std::string("RIFF\x10\0\0\0WEBPXXXX", 16), "WebP"},
      {"PPM without a height", "P6\n5", "PNM"},
  };
  for (const auto& c : cases) {
    const vintrel::image_header header = header_of(c.bytes);
    EXPECT_FALSE(header.size.has_value()) << c.what;
    EXPECT_EQ(header.refusal, std::string(c.format) + " header is cut short or malformed") << c.what;
  }
}

TEST(ImageHeader, TopDownBmpCountsItsRows) {
  std::string bmp = encoded(".bmp", 7, 9);
  // Height field (offset 22) set to -7: the same image stored top-down.
  const std::int32_t negative = -7;
  for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<char>((static_cast<std::uint32_t>(negative) >> (8 * i)) & 0xFF);
  const vintrel::image_header header = header_of(bmp);
  ASSERT_TRUE(header.size.has_value());
  EXPECT_EQ(header.size->height, 7);
}

namespace {

// A TIFF of `entries` whose directory lies behind `data`, placed from byte 8.
std::string tiff_with_data(const std::vector<std::string>& entries, const std::string& data) {
  std::string tiff = tiff_with(entries, static_cast<std::uint32_t>(data.size()));
  tiff.replace(8, data.size(), data);
  return tiff;
}

std::vector<std::string> strip_entries(std::uint32_t width, std::uint32_t height, std::vector<std::string> more = {}) {
  more.push_back(tiff_entry(256, tiff_long, 1, width));
  more.push_back(tiff_entry(257, tiff_long, 1, height));
  return more;
}

const std::string piece_limit = "more than the limit of 268435456 bytes";

}  // namespace

TEST(ImageHeader, TiffStripsAndTilesAreBoundedByTheBytesTheyTakeToDecode) {
  const std::string rgb16_bits = little_endian_16(16) + little_endian_16(16) + little_endian_16(16);
  const auto rows = [](std::uint32_t n) { return tiff_entry(278, tiff_long, 1, n); };
  const auto samples = [](std::uint32_t n) { return tiff_entry(277, tiff_short, 1, n); };
  const auto bits = [](std::uint32_t n) { return tiff_entry(258, tiff_short, 1, n); };
  const auto tiles = [](std::uint32_t w, std::uint32_t l) {
    return std::vector<std::string>{tiff_entry(322, tiff_long, 1, w), tiff_entry(323, tiff_short, 1, l)};
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::int64_t piece_width, piece_height, piece_bytes;
    const char* kind;
    bool refused;
  } cases[] = {
      // One strip, however it is said: the whole image, 4 bytes a pixel.
      {"no RowsPerStrip", tiff_with(strip_entries(3000, 2000)), 3000, 2000, 24000000, "strip", false},
      {"RowsPerStrip 2^32 - 1", tiff_with(strip_entries(3000, 2000, {rows(0xFFFFFFFF)})), 3000, 2000, 24000000, "strip", false},
      {"RowsPerStrip 0", tiff_with(strip_entries(3000, 2000, {rows(0)})), 3000, 2000, 24000000, "strip", false},
      {"strips of 16 rows", tiff_with(strip_entries(3000, 2000, {rows(16)})), 3000, 16, 192000, "strip", false},
      // The decoder sizes its buffer by RowsPerStrip even beyond the height.
      {"8192 rows per strip of a 2-row image, at the limit", tiff_with(strip_entries(8192, 2, {rows(8192)})), 8192,
       8192, 268435456, "strip", false},
      {"8193 rows per strip of a 2-row image", tiff_with(strip_entries(8192, 2, {rows(8193)})), 8192, 8193,
       268468224, "strip", true},
      {"65535 rows per strip, 20000 wide", tiff_with(strip_entries(20000, 2, {rows(65535)})), 20000, 65535,
       5242800000, "strip", true},
      // Stored samples: many per pixel, or 16 bits each (BitsPerSample as
      // one SHORT per sample, outside the directory).
      {"60000 samples per pixel", tiff_with(strip_entries(256, 64, {samples(60000), bits(8)})), 256, 64, 983040000,
       "strip", true},
      {"4 samples of 16 bits, within", tiff_with(strip_entries(1000, 1000, {samples(4), bits(16)})), 1000, 1000,
       8000000, "strip", false},
      {"3 samples of 16 bits at an offset, 6000 x 6000",
       tiff_with_data(strip_entries(6000, 6000, {samples(3), tiff_entry(258, tiff_short, 3, 8)}), rgb16_bits), 6000,
       6000, 216000000, "strip", false},
      {"3 samples of 16 bits at an offset, 7000 x 7000",
       tiff_with_data(strip_entries(7000, 7000, {samples(3), tiff_entry(258, tiff_short, 3, 8)}), rgb16_bits), 7000,
       7000, 294000000, "strip", true},
      // Tiles: the whole declared tile, whatever the image's size.
      {"tiles of 256 x 256", tiff_with(with(strip_entries(3000, 2000), tiles(256, 256))), 256, 256, 262144, "tile",
       false},
      {"tiles of 8192 x 8192 on a 16 x 16 image", tiff_with(with(strip_entries(16, 16), tiles(8192, 8192))), 8192,
       8192, 268435456, "tile", false},
      {"tiles of 8192 x 8208 on a 16 x 16 image", tiff_with(with(strip_entries(16, 16), tiles(8192, 8208))), 8192,
       8208, 268959744, "tile", true},
      {"tiles of 2^32 - 16 x 65520", tiff_with(with(strip_entries(16, 16), tiles(0xFFFFFFF0, 65520))), 0xFFFFFFF0,
       65520, 1125625024742400, "tile", true},
      {"tiles of 16 x 16 with 65535 samples of 16 bits",
       tiff_with(with(strip_entries(16, 16, {samples(65535), bits(16)}), tiles(16, 16))), 16, 16, 33553920, "tile",
       false},
      // The byte count of a strip's stored data does not size a buffer: the
      // library reads no more of it than the file holds.
      {"a strip byte count of 4 GiB", tiff_with(strip_entries(16, 8, {tiff_entry(279, tiff_long, 1, 0xFFFFFF00)})),
       16, 8, 512, "strip", false},
  };
  for (const auto& c : cases) {
    const vintrel::image_header header = header_of(c.bytes);
    ASSERT_TRUE(header.piece.has_value()) << c.what << ": " << header.refusal;
    EXPECT_EQ(header.piece->kind, c.kind) << c.what;
    EXPECT_EQ(header.piece->width, c.piece_width) << c.what;
    EXPECT_EQ(header.piece->height, c.piece_height) << c.what;
    EXPECT_EQ(header.piece->bytes, c.piece_bytes) << c.what;
    const std::string refusal = refusal_of(c.bytes);
    if (!c.refused) {
      EXPECT_EQ(refusal, "") << c.what;
      continue;
    }
    EXPECT_EQ(refusal, "TIFF " + std::string(c.kind) + " of " + std::to_string(c.piece_width) + " x " +
                           std::to_string(c.piece_height) + " pixels takes " + std::to_string(c.piece_bytes) +
                           " bytes to decode, " + piece_limit)
        << c.what;
  }
}

TEST(ImageHeader, TiffPieceFieldsTheDecoderWouldReadOtherwiseAreRefused) {
  const struct {
    const char* what;
    std::string bytes;
  } malformed[] = {
      {"RowsPerStrip as a RATIONAL", tiff_with(strip_entries(16, 16, {tiff_entry(278, tiff_rational, 1, 0)}))},
      {"two RowsPerStrip values", tiff_with(strip_entries(16, 16, {tiff_entry(278, tiff_long, 2, 4)}))},
      {"SamplesPerPixel twice", tiff_with(strip_entries(16, 16, {tiff_entry(277, tiff_short, 1, 1),
                                                                 tiff_entry(277, tiff_short, 1, 3)}))},
      {"TileWidth twice", tiff_with(strip_entries(16, 16, {tiff_entry(322, tiff_long, 1, 16),
                                                           tiff_entry(322, tiff_long, 1, 16)}))},
      {"BitsPerSample beyond the end", tiff_with(strip_entries(16, 16, {tiff_entry(258, tiff_short, 3, 1000000)}))},
  };
  for (const auto& c : malformed) EXPECT_EQ(header_of(c.bytes).refusal, "TIFF header is cut short or malformed") << c.what;
  // The encoder's own TIFFs (BitsPerSample per sample, strips of a few rows)
  // pass, at 8 and 16 bits.
  for (const int type : {CV_8UC3, CV_16UC3, CV_16UC1, CV_8UC4}) {
    const vintrel::image_header header = header_of(encoded(".tif", 700, 900, type));
    ASSERT_TRUE(header.piece.has_value()) << type << ": " << header.refusal;
    EXPECT_EQ(header.piece->width, 900) << type;
    EXPECT_LT(header.piece->height, 700) << type;
    EXPECT_EQ(refusal_of(encoded(".tif", 700, 900, type)), "") << type;
  }
  EXPECT_FALSE(header_of(encoded(".png", 7, 9)).piece.has_value());
}

// Found by the header fuzzer (fuzz/regressions/image_header_fuzz): a
// 12090 x 5 LZW TIFF with 65531 rows per strip, for which the decoder asked
// for 12090 x 65531 x 4 bytes. It is refused from its header and never
// reaches the decoder.
TEST(ImageHeader, TiffWithAStripFarBeyondItsRowsIsRefusedBeforeDecoding) {
  const std::string path = VINTREL_SOURCE_DIR "/fuzz/regressions/image_header_fuzz/tiff_strip_rows_beyond_height";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 174u) << path;
  const std::string refusal = "TIFF strip of 12090 x 65531 pixels takes 3169079160 bytes to decode, " + piece_limit;
  EXPECT_EQ(refusal_of(bytes), refusal);
  try {
    vintrel::decode_image(path);
    FAIL() << "decoded " << path;
  } catch (const vintrel::data_error& error) {
    EXPECT_EQ(std::string(error.what()), path + ": " + refusal);
  }
}
