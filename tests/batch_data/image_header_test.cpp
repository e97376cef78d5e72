/*
 * Checks declared_image_size, which reads width and height from the header of an image stream. It
 * is tested against OpenCV's own encoder output for PNG, JPEG, BMP and WebP. It is also tested
 * against hand-built headers: a PNG declaring more than it holds, a JPEG whose frame header
 * follows other segments, a top-down BMP, and inputs that must give an empty optional. The tests
 * also pin image_dimensions::more_pixels_than at the max_image_pixels edge and for the largest
 * declarable sizes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "batch_data/image_header.h"

namespace {

// Wraps the bytes in a stream, because declared_image_size reads from an istream rather than from
// memory.
std::optional<image_dimensions> size_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return declared_image_size(in);
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because ASSERT macros only work in void functions; on
// a failed encode the returned string is empty.
std::string encoded(const std::string& extension, int rows, int cols, int type = CV_8UC3) {
  cv::Mat image(rows, cols, type, cv::Scalar::all(90));
  std::vector<uchar> buffer;
  EXPECT_TRUE(cv::imencode(extension, image, buffer)) << extension;
  return std::string(buffer.begin(), buffer.end());
}

// Most significant byte first; each cast keeps the low 8 bits, so 13 gives 00 00 00 0D.
std::string big_endian_32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and IHDR chunk declaring the given size, with no pixel data.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // The 8-byte signature, the IHDR length of 13, the chunk type, width, height and the five
  // remaining IHDR bytes; the four zero bytes sit where the chunk CRC goes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian_32(13) + "IHDR" + big_endian_32(width) +
         big_endian_32(height) + std::string("\x08\x02\x00\x00\x00", 5) + big_endian_32(0);
}

}  // namespace

TEST(DeclaredImageSize, MatchesTheEncodedSizeForEveryParsedFormat) {
  const struct {
    const char* extension;
    int type;
  } formats[] = {{".png", CV_8UC3}, {".png", CV_16UC1}, {".png", CV_8UC4}, {".jpg", CV_8UC3},
                 {".jpg", CV_8UC1}, {".bmp", CV_8UC3}, {".webp", CV_8UC3}};
  // cv::Size is width then height, so {37, 5} is 37 wide and 5 high. Passing rows first below,
  // with unequal sides, exposes swapped fields.
  const cv::Size sizes[] = {{1, 1}, {37, 5}, {300, 211}};
  for (const auto& format : formats) {
    for (const cv::Size& size : sizes) {
      const auto declared = size_of(encoded(format.extension, size.height, size.width, format.type));
      ASSERT_TRUE(declared.has_value()) << format.extension << " " << size;
      EXPECT_EQ(declared->width, size.width) << format.extension << " " << size;
      EXPECT_EQ(declared->height, size.height) << format.extension << " " << size;
    }
  }
}

TEST(DeclaredImageSize, ReadsAHeaderThatDeclaresMoreThanTheFileHolds) {
  // 100000 × 90000 is 9,000,000,000 pixels, far above the limit, although the header holds no
  // pixel data.
  const auto declared = size_of(png_header(100000, 90000));
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->width, 100000);
  EXPECT_EQ(declared->height, 90000);
  EXPECT_TRUE(declared->more_pixels_than(max_image_pixels));
}

TEST(DeclaredImageSize, PixelLimitHoldsAtItsEdgeAndForTheLargestDeclarableSize) {
  const struct {
    std::int64_t width, height;
    bool over;
  } cases[] = {{8192, 8192, false}, {8192, 8193, true}, {1, max_image_pixels, false},
               {max_image_pixels + 1, 1, true}, {0, 0xFFFFFFFF, false}, {0xFFFFFFFF, 0xFFFFFFFF, true}};
  // The cases put the limit between 8192 × 8192 and one row more. A zero width gives zero pixels
  // whatever the height.
  for (const auto& c : cases) {
    EXPECT_EQ((image_dimensions{c.width, c.height}.more_pixels_than(max_image_pixels)), c.over)
        << c.width << " x " << c.height;
  }
  // The largest a PNG header can declare, whose pixel count overflows 64 bits.
  const auto declared = size_of(png_header(0xFFFFFFFF, 0xFFFFFFFF));
  ASSERT_TRUE(declared.has_value());
  EXPECT_TRUE(declared->more_pixels_than(max_image_pixels));
}

TEST(DeclaredImageSize, FindsTheJpegFrameHeaderAfterOtherSegments) {
  // Start of image, an APP1 segment of 300 bytes, a comment with 0xFF bytes
  // inside, then a baseline frame header: height 513, width 1025.
  std::string jpeg("\xFF\xD8", 2);
  // The length 0x012C is 300 and counts its own two bytes, so 298 payload bytes follow.
  jpeg += std::string("\xFF\xE1\x01\x2C", 4) + std::string(298, 'x');
  // Length 6 covers four 0xFF payload bytes, which the parser must skip by length rather than read
  // as markers.
  jpeg += std::string("\xFF\xFE\x00\x06\xFF\xFF\xFF\xFF", 8);
  // Frame length 17 and precision 8, then height 02 01 = 513 and width 04 01 = 1025.
  jpeg += std::string("\xFF\xC0\x00\x11\x08\x02\x01\x04\x01\x03", 10);
  const auto declared = size_of(jpeg);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->width, 1025);
  EXPECT_EQ(declared->height, 513);
}

TEST(DeclaredImageSize, TopDownBmpCountsItsRows) {
  std::string bmp = encoded(".bmp", 7, 9);
  // Height field (offset 22) set to -7: the same image stored top-down.
  const std::int32_t negative = -7;
  // Writes -7 little-endian, byte i taking bits 8i to 8i+7, giving F9 FF FF FF.
  for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<char>((static_cast<std::uint32_t>(negative) >> (8 * i)) & 0xFF);
  const auto declared = size_of(bmp);
  ASSERT_TRUE(declared.has_value());
  // Only the row count is checked; a negative height must come back as its magnitude.
  EXPECT_EQ(declared->height, 7);
}

TEST(DeclaredImageSize, UnknownOrCutShortHeadersAreLeftToTheDecoder) {
  // substr(0, 15) keeps the 8-byte signature, the 4-byte length and only three letters of IHDR;
  // substr(0, 5) keeps the start-of-image marker and part of the next segment.
  const std::string png = encoded(".png", 4, 4);
  const std::string jpg = encoded(".jpg", 4, 4);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\xFF"},
      {"text", "this is not an image\n"},
      {"GIF", "GIF89a\x04\x00\x04\x00"},
      {"PNG cut before IHDR", png.substr(0, 15)},
      {"JPEG start of image only", jpg.substr(0, 2)},
      {"JPEG cut inside the first segment", jpg.substr(0, 5)},
      {"JPEG with a segment length below 2", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6)},
      {"JPEG reaching scan data before a frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6)},
      // Found by the header fuzzer: a BMP declaring a width of -184514048.
      {"BMP with a negative width", std::string("BM\xea\0\0\0M\xea\0\0M\xea\0\0\0\0\0\0\0\x8a\0\xf5\xf6\0\0\0\0\0\0\0\0", 30)},
  };
  for (const auto& c : cases) EXPECT_FALSE(size_of(c.bytes).has_value()) << c.what;
}
